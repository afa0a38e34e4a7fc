#include "main/daemon.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <wicketry/clock.hpp>

#include "base/instance_paths.hpp"
#include "base/log.hpp"
#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/guarded.hpp"
#include "main/in_force_file.hpp"
#include "main/instance_lock.hpp"
#include "main/issued_windows_file.hpp"
#include "main/knock_log_watch.hpp"
#include "main/main_loop.hpp"
#include "main/namespace_guard.hpp"
#include "main/signals.hpp"
#include "main/spent_codes.hpp"
#include "nftables/change_watch.hpp"
#include "nftables/firewall.hpp"
#include "nftables/generation.hpp"
#include "sys/private_folder.hpp"

namespace wicketry {

namespace {

// A folder another user could write, swap or redirect would let that user
// plant spent codes, erase them (replays after a restart) or take the lock.
// The daemon does not start with one, as with a configuration it cannot use:
// running without that state would admit replays unannounced.
bool folders_are_private(const CommandLineOptions& options) {
    const struct {
        const std::string& path;
        mode_t mode;
        const char* what;
    } folders[] = {{options.lock_dir, 0755, "lock"}, {options.state_dir, 0700, "state"}};
    for (const auto& folder : folders)
        if (auto opened = sys::open_private_folder(folder.path, folder.mode); !opened) {
            log::core().error("Refusing the {} folder: {}", folder.what, opened.error());
            return false;
        }
    return true;
}

IssuedWindows kept_issued_windows(const std::string& state_dir) {
    auto kept = load_issued_windows(state_dir);
    if (!kept) {
        log::core().warn("Unable to read the newest windows issued, starting without them: {}", kept.error());
        return {};
    }
    return IssuedWindows(std::move(kept->newest), kept->clock);
}

}  // namespace

int run_daemon(const CommandLineOptions& options) {
    auto& logger = log::core();

    // Before anything touches the firewall; held until the process ends.
    const auto guard = guard_namespace();
    if (std::holds_alternative<NamespaceTaken>(guard)) {
        logger.error("Another wicketry-nftables is running in this network namespace (it holds the unix socket '{}')",
                     namespace_guard_name);
        logger.error("Fatal error, exiting");
        return 1;
    }
    if (const auto* failed = std::get_if<NamespaceGuardFailed>(&guard)) {
        logger.error("Unable to make sure that no other wicketry-nftables runs in this network namespace: {}",
                     failed->reason);
        logger.error("Fatal error, exiting");
        return 1;
    }
    const auto& passed_over = std::get<NamespaceGuard>(guard).passed_over;
    auto namespace_lock = take_namespace_lock(options.lock_dir);
    if (const auto* busy = std::get_if<LockBusy>(&namespace_lock.value)) {
        logger.error("Another wicketry-nftables is running in this network namespace (it holds the lock '{}')",
                     busy->path);
        logger.error("Fatal error, exiting");
        return 1;
    }
    const auto* no_namespace_lock = std::get_if<LockUnavailable>(&namespace_lock.value);
    if (passed_over)
        // Not a reason to stop: with the daemon gone, its ports would open (or stay closed to every knock).
        logger.error("The unix socket '{}' {}: going on without it{}", namespace_guard_name, *passed_over,
                     no_namespace_lock
                         ? fmt::format(", and without the namespace lock ({}): a second daemon in this network "
                                       "namespace would not be refused",
                                       no_namespace_lock->reason)
                         : "; the namespace lock keeps a second daemon out");
    else if (no_namespace_lock)
        logger.warn("Running without the namespace lock: {}", no_namespace_lock->reason);
    // What the daemon keeps on disk is named after its namespace.
    if (auto tag = network_namespace_tag(); !tag) {
        logger.error("Unable to start: {}", tag.error());
        logger.error("Fatal error, exiting");
        return 1;
    }
    if (!folders_are_private(options)) {
        logger.error("Fatal error, exiting");
        return 1;
    }
    auto locked = LockOutcome::take(options.lock_dir);
    if (const auto* busy = std::get_if<LockBusy>(&locked.value)) {
        logger.error("Another wicketry-nftables is running in this network namespace (it holds the lock '{}')",
                     busy->path);
        logger.error("Fatal error, exiting");
        return 1;
    }
    if (const auto* unavailable = std::get_if<LockUnavailable>(&locked.value))
        logger.warn("Running without the one-instance lock: {}", unavailable->reason);

    std::vector<config::UnknownField> unknown;
    auto config = config::load_config(options.config, &unknown);
    if (!config) {
        logger.error("Unable to load config: {}", config.error().display());
        logger.error("Fatal error, exiting");
        return 1;
    }

    log_unknown_fields(options.config, unknown);

    // Every command the daemon sends is bracketed by generation reads, so that
    // one read per pass tells whether anybody else changed the ruleset.
    std::unique_ptr<nft::GenerationReader> generation;
    if (auto opened = nft::GenerationReader::open())
        generation = std::move(*opened);
    else
        logger.warn("Unable to watch the ruleset generation ({}); the ruleset is read back every second instead",
                    opened.error().display());
    nft::ChangeWatch watch([&generation]() -> Result<std::uint32_t> {
        if (!generation) return fail(DaemonError::Nftables{"no generation reader"});
        return generation->read();
    });
    nft::Firewall firewall(watch.watched(nft::real_contexts()), watch.watched_elements(nft::netlink_elements()));
    KeyGenerators generators;
    // Spent codes kept from the last run go into the spent sets as they are
    // made, before any code is issued.
    SpentLedger kept;
    kept.learn(kept_spent_codes(options.state_dir, epoch_seconds()));
    const auto known = kept.remaining(epoch_seconds());
    std::vector<std::uint16_t> leftovers;
    auto applied = apply_config(
        firewall, generators, *config, nullptr, [] { return signals::exit_requested(); }, known, &leftovers);
    if (!applied) {
        logger.error("Unable to set up nftables: {}", applied.error().display());
        logger.error("Fatal error, cleaning up and exiting");
        log_clean_up_errors(clean_up(firewall, *config).errors);
        return 1;
    }
    if (*applied == ApplyProgress::interrupted) {
        // An exit request during set-up: withdraw what was installed, as at any exit.
        MainLoop loop(firewall, options.config, std::move(*config), std::move(generators));
        loop.keep_spent_codes_in(options.state_dir);
        return loop.exit();
    }

    // Read before any code is issued: a clock set back while the daemon was
    // stopped must not issue an old window again.
    auto issued = kept_issued_windows(options.state_dir);
    remove_leftover_ports(firewall, leftovers);

    // One reader of the nflog group, for the knock log and for the codes the
    // packet path spends. It follows the configuration in force, which a
    // reload may change: the sleep between passes looks at it each time.
    MainLoop* learner = nullptr;
    KnockLogWatch knock_log(
        [&learner](std::uint16_t port, KnockCode code) {
            if (learner) learner->learn_spent(port, code);
        },
        [&learner] {
            if (learner) learner->relearn_spent();
        },
        [&firewall](std::uint16_t port, nft::KnockOutcome outcome) {
            auto counter = firewall.knock_log_counter(port, outcome);
            if (!counter) {
                log::core().debug("Could not read the knock log counter of port {}: {}", port, counter.error().debug());
                return std::optional<std::uint64_t>();
            }
            return *counter;
        },
        [&learner] {
            if (learner) learner->journal_learned();
        });
    // Beside the lock, for `status`: whether spent codes are learned.
    std::string not_learning;
    if (std::holds_alternative<InstanceLock>(locked.value))
        if (auto lock_file = lock_file_path(options.lock_dir)) not_learning = not_learning_path(*lock_file);
    knock_log.on_learning_change([&not_learning](const std::optional<std::string>& stopped) {
        if (not_learning.empty()) return;
        const auto pid = static_cast<std::uint64_t>(::getpid());
        const auto written = stopped ? publish_in_force(not_learning, not_learning_text({pid, *stopped}))
                                     : withdraw_in_force(not_learning);
        if (!written) log::core().warn("Unable to publish whether spent knock codes are learned: {}", written.error());
    });
    knock_log.follow(*config);
    const config::Config* in_force = nullptr;
    auto environment = LoopEnvironment::real();
    environment.sleep_to_next_second = [&knock_log, &in_force] {
        knock_log.follow(*in_force);
        knock_log.sleep_to_next_second();
    };
    environment.ruleset_changed_by_others = [&watch] { return watch.changed_by_others(); };
    environment.learn_pending_spent_codes = [&knock_log] { knock_log.drain_pending(); };

    log_guarded_ports(*config, environment.forwarding());
    logger.info("Setup done, starting main loop");
    MainLoop loop(firewall, options.config, std::move(*config), std::move(generators), std::move(environment));
    in_force = &loop.config();
    learner = &loop;
    loop.spent_ledger() = std::move(kept);
    loop.keep_spent_codes_in(options.state_dir);
    loop.keep_issued_windows_in(options.state_dir, std::move(issued));
    // Published only under the lock: `status` asks the lock whether this file is current.
    std::string published;
    if (std::holds_alternative<InstanceLock>(locked.value))
        if (auto lock_file = lock_file_path(options.lock_dir)) published = in_force_path(*lock_file);
    loop.publish_in_force_to(published, static_cast<std::uint64_t>(::getpid()));
    const int status = loop.run();
    if (!published.empty())
        if (auto withdrawn = withdraw_in_force(published); !withdrawn)
            logger.warn("Unable to remove the published settings in force: {}", withdrawn.error());
    if (!not_learning.empty())
        if (auto withdrawn = withdraw_in_force(not_learning); !withdrawn)
            logger.warn("Unable to remove what was published about learning spent knock codes: {}",
                        withdrawn.error());
    return status;
}

}  // namespace wicketry
