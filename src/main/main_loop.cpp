// The main loop: passes, repairs, reloads and the exit, and the sleep between passes.
#include "main/main_loop.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <iostream>
#include <utility>
#include <vector>

#include <wicketry/clock.hpp>
#include <wicketry/mac.hpp>
#include <wicketry/version.hpp>

#include "base/log.hpp"
#include "config/load.hpp"
#include "install/in_force.hpp"
#include "install/port_plans.hpp"
#include "main/guarded.hpp"
#include "main/in_force_file.hpp"
#include "main/issued_windows_file.hpp"
#include "main/signals.hpp"
#include "main/spent_codes.hpp"
#include "main/spent_codes_file.hpp"
#include "nftables/set_sizing.hpp"

namespace wicketry {

namespace {

// nft's error text quotes the command, and so the code, which may yet be
// loaded by a later pass or repair: each occurrence of it as a number is
// masked, as many characters wide, so that nft's markers still line up.
std::string without_code(std::string text, KnockCode code) {
    const auto digits = std::to_string(code);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (auto at = text.find(digits); at != std::string::npos; at = text.find(digits, at + digits.size())) {
        const bool starts = at == 0 || !is_digit(text[at - 1]);
        const auto end = at + digits.size();
        if (starts && (end == text.size() || !is_digit(text[end]))) text.replace(at, digits.size(), digits.size(), '*');
    }
    return text;
}

std::string utc_time(std::uint64_t t) {
    const auto seconds = static_cast<time_t>(t);
    tm parts{};
    std::array<char, 32> text{};
    if (::gmtime_r(&seconds, &parts) == nullptr || std::strftime(text.data(), text.size(), "%F %T", &parts) == 0)
        return std::to_string(t);
    return text.data();
}

}  // namespace

void sleep_to_next_second() {
    wait_to_next_second(-1, [] { return false; });
}

void wait_to_next_second(int fd, const std::function<bool()>& readable) {
    using namespace std::chrono;
    const auto millis = static_cast<std::uint64_t>(1000 - epoch_millis() % 1000);
    const auto deadline = steady_clock::now() + milliseconds(millis);
    while (true) {
        const auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
        if (left <= nanoseconds::zero()) return;
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        pollfd watched[] = {{signals::wake_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
        // A negative descriptor is skipped by poll; EINTR is a signal, seen through the pipe or the flags.
        if (::ppoll(watched, 2, &timeout, nullptr) < 0 && errno != EINTR) {
            ::nanosleep(&timeout, nullptr);
            continue;
        }
        if ((watched[0].revents & POLLIN) != 0 && signals::take_wake_ups()) return;
        if (signals::wake_fd() < 0 && (signals::exit_requested() || signals::reload_requested())) return;
        if (watched[1].revents != 0 && !readable()) fd = -1;
    }
}

LoopEnvironment LoopEnvironment::real() {
    LoopEnvironment environment{
        [] { return wicketry::epoch_seconds(); },
        [](const config::Config&, SpentCodeListener&) { wicketry::sleep_to_next_second(); },
        [] { return signals::exit_requested(); },
        [] { return signals::reload_requested(); },
        [] { signals::clear_reload_request(); },
    };
    environment.forwarding = [] { return install::read_forwarding(); };
    return environment;
}

MainLoop::MainLoop(nft::Firewall& firewall, std::string config_path, config::Config config, KeyGenerators generators,
                   LoopEnvironment environment, LoopKeeping keeping)
    : firewall_(firewall),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      settings_(config::resolve_ports(config_)),
      generators_(std::move(generators)),
      environment_(std::move(environment)),
      state_dir_(std::move(keeping.spent_codes_dir)),
      issued_(std::move(keeping.issued)),
      windows_dir_(std::move(keeping.issued_windows_dir)),
      in_force_path_(std::move(keeping.in_force_path)),
      pid_(keeping.pid),
      ledger_(std::move(keeping.spent)) {
    publish_in_force();
}

void MainLoop::verify_ruleset() {
    const bool changed = environment_.ruleset_changed_by_others && environment_.ruleset_changed_by_others();
    if (!changed && !repair_pending_) return;
    const auto plans = install::port_plans(config_);
    // A code spent just before the change must be among those put back.
    if (environment_.learn_pending_spent_codes) environment_.learn_pending_spent_codes(*this);
    journal_learned();
    // As of the last pass: a code seems to live up to a second longer, never shorter.
    const auto issued = valid_.remaining(last_pass_);
    auto repaired = firewall_.repair(plans, ledger_.remaining(last_pass_), issued);
    if (!repaired) {
        // The library's text may quote a command carrying spent codes: the
        // details go to the debug log only. Said once per run of failures.
        if (!repair_pending_) log::core().error("Unable to restore the firewall set-up; trying again every second");
        log::core().debug("Restoring the firewall set-up failed: {}", repaired.error().display());
        repair_pending_ = true;
        return;
    }
    // The firewall names each restored port and what it restored; a valid
    // set made anew already has its codes back.
    repair_pending_ = false;
}

void MainLoop::learn_spent(std::uint16_t port, KnockCode code) {
    const auto settings = std::ranges::find(settings_, port, &config::PortSettings::port);
    // A port a reload dropped has no set to refuse it in.
    if (settings == settings_.end()) return;
    const SavedCode learned{port, code,
                            environment_.epoch_seconds() + nft::set_timeout(settings->period, settings->tolerance)};
    if (ledger_.learn(learned.port, learned.code, learned.expires)) unjournaled_.push_back(learned);
}

void MainLoop::journal_learned() {
    if (unjournaled_.empty()) return;
    journal(unjournaled_);
    // Said once the codes are on disk.
    for (const auto& code : unjournaled_) log::core().debug("Learned a spent knock code of port {}", code.port);
    unjournaled_.clear();
}

void MainLoop::journal(std::span<const SavedCode> news) {
    // Not open yet, or closed by a failure: the next pass writes the whole ledger.
    if (news.empty() || !journal_.is_open()) return;
    if (auto appended = journal_.append(news); !appended) {
        // Said once per run of failures; the next pass tries a whole rewrite.
        if (!keeping_failed_) log::core().warn("Unable to keep the spent knock codes: {}", appended.error().display());
        keeping_failed_ = true;
    }
}

void MainLoop::keep_learned_codes(std::uint64_t now) {
    if (state_dir_.empty()) return;
    // Rewritten once the journal holds more lines than the ledger has codes:
    // each line is written twice at most, whatever the number kept.
    constexpr std::size_t least_lines_before_compaction = 1024;
    if (journal_.is_open() && journal_.appended() <= std::max(least_lines_before_compaction, ledger_.size())) return;
    ledger_.forget_expired(now);
    const auto codes = ledger_.saved();
    if (auto written = journal_.rewrite(state_dir_, codes); !written) {
        // Said once per run of failures; the next pass tries again.
        if (!keeping_failed_) log::core().warn("Unable to keep the spent knock codes: {}", written.error().display());
        keeping_failed_ = true;
        return;
    }
    keeping_failed_ = false;
    log::core().debug("Kept {} spent knock codes in '{}'", codes.size(), spent_codes_path(state_dir_));
}

void MainLoop::learn_from_sets(std::uint64_t now) {
    if (!relearn_) return;
    relearn_ = false;
    std::vector<std::uint16_t> ports;
    for (const auto& settings : settings_) ports.push_back(settings.port);
    auto spent = firewall_.spent_codes(ports);
    if (!spent) {
        // The codes the kernel holds stay refused; only a later loss of its sets would forget them.
        log::core().warn("Unable to read the spent knock codes, so they are not kept: {}", spent.error().display());
        return;
    }
    std::vector<SavedCode> listed;
    for (const auto& port : *spent)
        for (const auto& code : port.codes) listed.push_back({port.port, code.seq, now + code.remaining});
    journal(ledger_.learn(listed));
}

void MainLoop::pass(std::uint64_t t) {
    last_pass_ = t;
    journal_learned();
    learn_from_sets(t);
    // Each learned code is on disk already; this compacts the journal now and then.
    keep_learned_codes(t);
    verify_ruleset();
    auto& logger = log::core();
    // Every due port's codes go to the firewall together; a port counts as
    // handled once all its codes were tried.
    std::vector<nft::Code> codes;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> due;  // port, mark
    std::vector<std::uint64_t> starts;                         // each due port's window start
    std::vector<std::size_t> ends;                             // one past each due port's last code
    for (const auto& settings : settings_) {
        // A port whose set-up an exit request cut short has no generators yet.
        const auto generators = generators_.find(settings.port);
        if (generators == generators_.end()) continue;
        const auto& [port, macs] = *generators;
        const auto mark = window_mark(t, settings.period, settings.tolerance);
        // Before the mark: a port held back issues its window again once let go.
        if (!time_moves_forward(port, t, settings.period)) {
            marks_.erase(port);
            continue;
        }
        if (auto found = marks_.find(port); found != marks_.end() && found->second == mark) continue;

        const auto lifetime = code_lifetime(t, settings.period, settings.tolerance);
        for (const auto& mac : macs) {
            const KnockCode code = mac.sequence_at(t);
            if (logger.should_log(spdlog::level::debug)) logger.debug("Allowing sequence {} for port {}", code, port);
            codes.push_back({port, code, lifetime});
        }
        due.emplace_back(port, mark);
        starts.push_back(window_start(t, settings.period));
        ends.push_back(codes.size());
    }
    issued_.saw(t);
    if (due.empty()) return;

    const auto outcome =
        firewall_.allow_all(codes, [this] { return environment_.exit_requested() || environment_.reload_requested(); });
    // Which port and window failed, never the code: it may yet be loaded by a later pass or repair.
    for (const auto& failed : outcome.failures) {
        const auto at = std::ranges::find(due, failed.code.port, &std::pair<std::uint16_t, std::uint64_t>::first);
        const auto start = at != due.end() ? starts[static_cast<std::size_t>(at - due.begin())] : t;
        std::cerr << fmt::format("Port {}, window from {} UTC: ", failed.code.port, utc_time(start))
                  << without_code(failed.error.display(), failed.code.seq) << std::endl;
    }
    // Ports cut off by a signal keep their old mark and are issued by a later pass.
    for (std::size_t i = 0; i < due.size() && ends[i] <= outcome.codes_done; ++i) {
        marks_.insert_or_assign(due[i].first, due[i].second);
        issued_.issued(due[i].first, starts[i]);
        // A code that failed is known all the same: a repair puts it in.
        for (auto c = i == 0 ? 0 : ends[i - 1]; c < ends[i]; ++c)
            valid_.issued(codes[c].port, codes[c].seq, t, t + codes[c].timeout);
    }
    if (issued_.unsaved()) keep_issued_windows();
}

bool MainLoop::time_moves_forward(std::uint16_t port, std::uint64_t t, std::uint64_t period) {
    const auto verdict = issued_.check(port, t, period);
    if (verdict.went_back)
        log::core().error(
            "The clock went back {}s: no knock codes are issued for port {} until {} UTC, when it passes the newest "
            "window issued",
            verdict.went_back->step, port, utc_time(verdict.went_back->until));
    if (verdict.resumed)
        log::core().info("The clock passed the newest window issued for port {}: knock codes are issued again", port);
    return verdict.issue;
}

void MainLoop::keep_issued_windows() {
    if (windows_dir_.empty()) return;
    auto saved = save_issued_windows(windows_dir_, {issued_.newest(), issued_.clock()});
    if (saved) {
        issued_.mark_saved();
        windows_unkept_ = false;
        return;
    }
    // Once per run of failures: the next window tries again.
    if (!windows_unkept_) log::core().warn("Unable to keep the newest windows issued: {}", saved.error());
    windows_unkept_ = true;
}

std::optional<int> MainLoop::reload() {
    auto& logger = log::core();
    logger.info("Received reload signal");
    environment_.clear_reload_request();

    std::vector<config::UnknownField> unknown;
    auto loaded = config::load_config(config_path_, &unknown);
    const bool load_failed = !loaded;
    if (!loaded) {
        logger.error("Failed to reload config: {}", loaded.error().display());
        logger.error("Continuing with old config.");
        loaded = config_;
    } else {
        log_unknown_fields(config_path_, unknown);
    }
    if (*loaded == config_) {
        verify_ruleset();
        logger.info("No changes, not reapplying config");
        // "No changes" is about the configuration in force; the file itself was not read.
        if (load_failed)
            logger.warn("Reload failed: '{}' could not be loaded; the configuration loaded before stays in force",
                        config_path_);
        return std::nullopt;
    }

    if (environment_.learn_pending_spent_codes) environment_.learn_pending_spent_codes(*this);
    journal_learned();
    const auto known = ledger_.remaining(last_pass_);
    auto applied = apply_config(
        firewall_, generators_, *loaded, &config_, [this] { return environment_.exit_requested(); }, known);
    if (!applied) {
        logger.error("Failed to apply config: {}", applied.error().display());
        logger.error("System may be in inconsistent state!");
        logger.error("Fatal error, cleaning up and exiting.");
        keep_spent_codes(*loaded);
        if (config::leave_policy(*loaded))
            log_clean_up_errors(seal_after_failed_reload(firewall_, *loaded, config_));
        else
            log_clean_up_errors(clean_up(firewall_, *loaded).errors);
        return 1;
    }
    const auto changes = reload_changes(config_, *loaded);
    config_ = std::move(*loaded);
    settings_ = config::resolve_ports(config_);
    marks_.clear();
    valid_.clear();
    // Cut short by an exit request: the loop acts on it next, with the new configuration.
    if (*applied == ApplyProgress::interrupted) return std::nullopt;
    // Before the log says so, so that whoever reads "Reloaded" finds the new settings published.
    publish_in_force();
    logger.info("Reloaded configuration");
    logger.info("{}", changes);
    log_guarded_ports(config_, environment_.forwarding ? environment_.forwarding() : std::nullopt);
    return std::nullopt;
}

void MainLoop::publish_in_force() {
    if (in_force_path_.empty()) return;
    const auto text = install::format_in_force(install::in_force(config_, project_version, pid_, config_path_));
    // Only `status` reads it: the daemon guards as well without it.
    if (auto published = wicketry::publish_in_force(in_force_path_, text); !published)
        log::core().warn("Unable to publish the settings in force: {}", published.error());
}

void MainLoop::keep_spent_codes(const config::Config& also) {
    if (state_dir_.empty()) return;
    std::vector<std::uint16_t> ports;
    for (const auto& [port, section] : config_.ports) ports.push_back(port);
    for (const auto& [port, section] : also.ports)
        if (!config_.ports.contains(port)) ports.push_back(port);
    // The file is replaced under the journal, which must not append to the old one.
    journal_.close();
    save_spent_codes(firewall_, ports, state_dir_, environment_.epoch_seconds());
}

int MainLoop::exit() {
    log::core().info("Received exit signal");
    // Clean-up deletes the sets (or the whole table) that hold the spent
    // codes; it reads them first, from the listing it reads anyway.
    const bool keep = !state_dir_.empty();
    const std::uint64_t now = keep ? environment_.epoch_seconds() : 0;
    // Should the clean-up fail to read the sets, what was learned is on disk:
    // appended already, or merged into the file when the journal is not open.
    if (environment_.learn_pending_spent_codes) environment_.learn_pending_spent_codes(*this);
    journal_learned();
    if (keep && !journal_.is_open()) save_spent_codes(ledger_.remaining(now), state_dir_, now);
    journal_.close();
    const auto cleaned = clean_up(firewall_, config_, keep ? SpentCodes::keep : SpentCodes::ignore);
    log_clean_up_errors(cleaned.errors);
    if (keep) save_spent_codes(cleaned.spent, state_dir_, now);
    // With the last clock reading, so that a restart tells how far it went back.
    keep_issued_windows();
    if (!cleaned.errors.empty()) return 1;
    log::core().info("Cleanup done, exiting");
    return 0;
}

int MainLoop::run() {
    while (true) {
        pass(environment_.epoch_seconds());
        // An exit request seen during the pass is acted on at once.
        if (!environment_.exit_requested()) environment_.sleep_to_next_second(config_, *this);
        if (environment_.exit_requested()) return exit();
        // After a reload the next pass starts at once, without sleeping.
        if (environment_.reload_requested()) {
            if (auto status = reload()) return *status;
            if (environment_.exit_requested()) return exit();
        }
    }
}

}  // namespace wicketry
