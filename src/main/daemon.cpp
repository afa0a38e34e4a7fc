#include "main/daemon.hpp"

#include "base/log.hpp"
#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/guarded.hpp"
#include "main/knock_log_watch.hpp"
#include "main/main_loop.hpp"
#include "main/signals.hpp"
#include "nftables/firewall.hpp"

namespace wicketry {

int run_daemon(const CommandLineOptions& options) {
    auto& logger = log::core();

    std::vector<config::UnknownField> unknown;
    auto config = config::load_config(options.config, &unknown);
    if (!config) {
        logger.error("Unable to load config: {}", config.error().display());
        logger.error("Fatal error, exiting");
        return 1;
    }

    log_unknown_fields(options.config, unknown);

    nft::Firewall firewall;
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
        return loop.exit();
    }

    // The knock log follows the configuration in force, which a reload may
    // change: the sleep between passes looks at it each time.
    KnockLogWatch knock_log;
    knock_log.follow(*config);
    const config::Config* in_force = nullptr;
    auto environment = LoopEnvironment::real();
    environment.sleep_to_next_second = [&knock_log, &in_force] {
        knock_log.follow(*in_force);
        knock_log.sleep_to_next_second();
    };

    log_guarded_ports(*config);
    logger.info("Setup done, starting main loop");
    MainLoop loop(firewall, options.config, std::move(*config), std::move(generators), std::move(environment));
    in_force = &loop.config();
    return loop.run();
}

}  // namespace wicketry
