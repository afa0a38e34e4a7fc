// The daemon's life once the process is set up: this namespace taken, the
// configuration loaded and applied, the main loop built whole and run, and
// what it published beside the lock withdrawn.
#include "main/daemon.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <wicketry/clock.hpp>

#include "base/instance_paths.hpp"
#include "base/log.hpp"
#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/guarded.hpp"
#include "main/in_force_file.hpp"
#include "main/instance.hpp"
#include "main/issued_windows_file.hpp"
#include "main/knock_log_watch.hpp"
#include "main/main_loop.hpp"
#include "main/signals.hpp"
#include "main/spent_codes.hpp"
#include "nftables/change_watch.hpp"
#include "nftables/firewall.hpp"
#include "nftables/generation.hpp"

namespace wicketry {

namespace {

IssuedWindows kept_issued_windows(const std::string& state_dir) {
    auto kept = load_issued_windows(state_dir);
    if (!kept) {
        log::core().warn("Unable to read the newest windows issued, starting without them: {}", kept.error());
        return {};
    }
    return IssuedWindows(std::move(kept->newest), kept->clock);
}

int fatal_exit() {
    log::core().error("Fatal error, exiting");
    return 1;
}

// The firewall, watched: every command it sends is bracketed by generation
// reads, so that one read per pass tells whether anybody else changed the ruleset.
class WatchedFirewall {
public:
    WatchedFirewall()
        : generation_(open_generation()),
          watch_([this]() -> Result<std::uint32_t> {
              if (!generation_) return fail(DaemonError::Nftables{"no generation reader"});
              return generation_->read();
          }),
          firewall_(watch_.watched(nft::real_contexts()), watch_.watched_elements(nft::netlink_elements())) {}
    WatchedFirewall(const WatchedFirewall&) = delete;
    WatchedFirewall& operator=(const WatchedFirewall&) = delete;

    nft::Firewall& firewall() { return firewall_; }
    bool changed_by_others() { return watch_.changed_by_others(); }

private:
    static std::unique_ptr<nft::GenerationReader> open_generation() {
        auto opened = nft::GenerationReader::open();
        if (opened) return std::move(*opened);
        log::core().warn("Unable to watch the ruleset generation ({}); the ruleset is read back every second instead",
                         opened.error().display());
        return nullptr;
    }

    std::unique_ptr<nft::GenerationReader> generation_;
    nft::ChangeWatch watch_;
    nft::Firewall firewall_;
};

// The firewall set up for the configuration, with the spent codes kept from
// the last run in the spent sets as they are made, before any code is issued.
struct SetUp {
    ApplyProgress progress = ApplyProgress::done;
    KeyGenerators generators;
    SpentLedger kept;
    std::vector<std::uint16_t> leftovers;
};

// None when set-up failed, cleaned up and said so.
std::optional<SetUp> set_up(nft::Firewall& firewall, const config::Config& config, const std::string& state_dir) {
    SetUp done;
    done.kept.learn(kept_spent_codes(state_dir, epoch_seconds()));
    const auto known = done.kept.remaining(epoch_seconds());
    auto applied = apply_config(
        firewall, done.generators, config, nullptr, [] { return signals::exit_requested(); }, known, &done.leftovers);
    if (!applied) {
        log::core().error("Unable to set up nftables: {}", applied.error().display());
        log::core().error("Fatal error, cleaning up and exiting");
        log_clean_up_errors(clean_up(firewall, config).errors);
        return std::nullopt;
    }
    done.progress = *applied;
    return done;
}

std::optional<std::uint64_t> knock_log_counter(nft::Firewall& firewall, std::uint16_t port, nft::KnockOutcome outcome) {
    auto counter = firewall.knock_log_counter(port, outcome);
    if (!counter) {
        log::core().debug("Could not read the knock log counter of port {}: {}", port, counter.error().debug());
        return std::nullopt;
    }
    return *counter;
}

// Beside the lock, for `status`: whether spent codes are learned. Empty, not published.
KnockLogWatch::LearningChange publish_learning(std::string not_learning) {
    return [not_learning = std::move(not_learning)](const std::optional<std::string>& stopped) {
        if (not_learning.empty()) return;
        const auto pid = static_cast<std::uint64_t>(::getpid());
        const auto written = stopped ? publish_in_force(not_learning, not_learning_text({pid, *stopped}))
                                     : withdraw_in_force(not_learning);
        if (!written) log::core().warn("Unable to publish whether spent knock codes are learned: {}", written.error());
    };
}

// The loop's sleep is a wait on the nflog reader, which follows the
// configuration in force: a reload may change it.
LoopEnvironment daemon_environment(KnockLogWatch& knock_log, WatchedFirewall& watched) {
    auto environment = LoopEnvironment::real();
    environment.sleep_to_next_second = [&knock_log](const config::Config& in_force, SpentCodeListener& listener) {
        knock_log.sleep_to_next_second(in_force, listener);
    };
    environment.ruleset_changed_by_others = [&watched] { return watched.changed_by_others(); };
    environment.learn_pending_spent_codes = [&knock_log](SpentCodeListener& listener) {
        knock_log.drain_pending(listener);
    };
    return environment;
}

void withdraw_published(const std::string& path, std::string_view what) {
    if (path.empty()) return;
    if (auto withdrawn = withdraw_in_force(path); !withdrawn)
        log::core().warn("Unable to remove {}: {}", what, withdrawn.error());
}

// From set-up done to the exit: the main loop, built whole, then what was
// published beside the lock withdrawn.
int run_main_loop(const CommandLineOptions& options, const Instance& instance, WatchedFirewall& watched,
                  config::Config config, SetUp set_up) {
    auto& firewall = watched.firewall();
    // Read before any code is issued: a clock set back while the daemon was
    // stopped must not issue an old window again.
    auto issued = kept_issued_windows(options.state_dir);
    remove_leftover_ports(firewall, set_up.leftovers);

    // One reader of the nflog group, for the knock log and for the codes the
    // packet path spends.
    const auto not_learning = instance.beside_lock(options.lock_dir, not_learning_path);
    KnockLogWatch knock_log(
        [&firewall](std::uint16_t port, nft::KnockOutcome outcome) {
            return knock_log_counter(firewall, port, outcome);
        },
        publish_learning(not_learning));
    knock_log.follow(config);
    auto environment = daemon_environment(knock_log, watched);

    log_guarded_ports(config, environment.forwarding());
    log::core().info("Setup done, starting main loop");
    const auto published = instance.beside_lock(options.lock_dir, in_force_path);
    MainLoop loop(firewall, options.config, std::move(config), std::move(set_up.generators), std::move(environment),
                  {.spent_codes_dir = options.state_dir,
                   .spent = std::move(set_up.kept),
                   .issued_windows_dir = options.state_dir,
                   .issued = std::move(issued),
                   .in_force_path = published,
                   .pid = static_cast<std::uint64_t>(::getpid())});
    const int status = loop.run();
    withdraw_published(published, "the published settings in force");
    withdraw_published(not_learning, "what was published about learning spent knock codes");
    return status;
}

}  // namespace

int run_daemon(const CommandLineOptions& options) {
    const auto instance = take_instance(options);
    if (!instance) return fatal_exit();

    std::vector<config::UnknownField> unknown;
    auto config = config::load_config(options.config, &unknown);
    if (!config) {
        log::core().error("Unable to load config: {}", config.error().display());
        return fatal_exit();
    }
    log_unknown_fields(options.config, unknown);

    WatchedFirewall watched;
    auto done = set_up(watched.firewall(), *config, options.state_dir);
    if (!done) return 1;
    if (done->progress == ApplyProgress::interrupted) {
        // An exit request during set-up: withdraw what was installed, as at any exit.
        MainLoop loop(watched.firewall(), options.config, std::move(*config), std::move(done->generators),
                      LoopEnvironment::real(), {.spent_codes_dir = options.state_dir});
        return loop.exit();
    }
    return run_main_loop(options, *instance, watched, std::move(*config), std::move(*done));
}

}  // namespace wicketry
