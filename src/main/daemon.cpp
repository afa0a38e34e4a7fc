#include "main/daemon.hpp"

#include <wicketry/clock.hpp>

#include "base/log.hpp"
#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/instance_lock.hpp"
#include "main/main_loop.hpp"
#include "main/signals.hpp"
#include "main/spent_codes.hpp"
#include "nftables/change_watch.hpp"
#include "nftables/firewall.hpp"
#include "nftables/generation.hpp"

namespace wicketry {

int run_daemon(const CommandLineOptions& options) {
    auto& logger = log::core();

    // Before anything touches the firewall; held until the process ends.
    auto locked = LockOutcome::take(options.lock_dir);
    if (const auto* busy = std::get_if<LockBusy>(&locked.value)) {
        logger.error("Another wicketry-nftables is running in this network namespace (it holds the lock '{}')",
                     busy->path);
        logger.error("Fatal error, exiting");
        return 1;
    }
    if (const auto* unavailable = std::get_if<LockUnavailable>(&locked.value))
        logger.warn("Running without the one-instance lock: {}", unavailable->reason);

    auto config = config::load_config(options.config);
    if (!config) {
        logger.error("Unable to load config: {}", config.error().display());
        logger.error("Fatal error, exiting");
        return 1;
    }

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
    auto applied = apply_config(firewall, generators, *config, nullptr, [] { return signals::exit_requested(); });
    if (!applied) {
        logger.error("Unable to set up nftables: {}", applied.error().display());
        logger.error("Fatal error, cleaning up and exiting");
        (void)clean_up(firewall, *config);
        return 1;
    }
    if (*applied == ApplyProgress::interrupted) {
        // An exit request during set-up: withdraw what was installed, as at any exit.
        MainLoop loop(firewall, options.config, std::move(*config), std::move(generators));
        loop.keep_spent_codes_in(options.state_dir);
        return loop.exit();
    }

    // Spent codes kept from the last run go back before any code is issued.
    restore_spent_codes(firewall, *config, options.state_dir, epoch_seconds());
    logger.info("Setup done, starting main loop");
    auto environment = LoopEnvironment::real();
    environment.ruleset_changed_by_others = [&watch] { return watch.changed_by_others(); };
    MainLoop loop(firewall, options.config, std::move(*config), std::move(generators), std::move(environment));
    loop.keep_spent_codes_in(options.state_dir);
    return loop.run();
}

}  // namespace wicketry
