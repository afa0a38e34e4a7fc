#include "main/daemon.hpp"

#include "base/log.hpp"
#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/guarded.hpp"
#include "main/main_loop.hpp"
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
    if (auto applied = apply_config(firewall, generators, *config, nullptr); !applied) {
        logger.error("Unable to set up nftables: {}", applied.error().display());
        logger.error("Fatal error, cleaning up and exiting");
        (void)clean_up(firewall, *config);
        return 1;
    }

    log_guarded_ports(*config);
    logger.info("Setup done, starting main loop");
    MainLoop loop(firewall, options.config, std::move(*config), std::move(generators));
    return loop.run();
}

}  // namespace wicketry
