// wicketry-nftables-check: is this configuration one the daemon would accept?
// Exit 0 with a summary, 1 with the daemon's own load error, 2 on a usage error.

#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <wicketry/version.hpp>

#include "base/cli_parse.hpp"
#include "base/paths.hpp"
#include "check/summary.hpp"
#include "config/load.hpp"

int main(int argc, char** argv) {
    std::string path = wicketry::default_config_path;

    CLI::App app{"Checks a wicketry-nftables configuration file without touching the firewall",
                 "wicketry-nftables-check"};
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", std::string("wicketry-nftables-check ") + wicketry::project_version,
                         "Print version information");
    app.add_option("-c,--config", path, "Configuration path")->type_name("CONFIG")->capture_default_str();

    if (auto status = wicketry::parse_or_exit_status(app, argc, argv)) return *status;

    const auto config = wicketry::config::load_config(path);
    if (!config) {
        // The text the daemon logs after "Unable to load config: ".
        std::cerr << config.error().display() << std::endl;
        return 1;
    }
    std::cout << "Configuration " << path << " is valid\n" << wicketry::check::summarise(*config) << std::flush;
    return 0;
}
