#include "main/daemon.hpp"

#include "base/log.hpp"
#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/instance_lock.hpp"
#include "main/main_loop.hpp"
#include "nftables/firewall.hpp"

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

    nft::Firewall firewall;
    KeyGenerators generators;
    if (auto applied = apply_config(firewall, generators, *config, nullptr); !applied) {
        logger.error("Unable to set up nftables: {}", applied.error().display());
        logger.error("Fatal error, cleaning up and exiting");
        (void)clean_up(firewall, *config);
        return 1;
    }

    logger.info("Setup done, starting main loop");
    MainLoop loop(firewall, options.config, std::move(*config), std::move(generators));
    return loop.run();
}

}  // namespace wicketry
