// wicketry-nftables-check: is this configuration one the daemon would accept?
// Exit 0 with a summary, 1 with the daemon's own load error (or, with
// --strict, after a warning), 2 on a usage error.

#include <sys/stat.h>

#include <iostream>
#include <string>
#include <variant>

#include <CLI/CLI.hpp>
#include <wicketry/version.hpp>

#include "base/cli_parse.hpp"
#include "base/paths.hpp"
#include "check/summary.hpp"
#include "check/warnings.hpp"
#include "config/load.hpp"
#include "install/forwarding.hpp"

int main(int argc, char** argv) {
    std::string path = wicketry::default_config_path;
    bool strict = false;
    bool verbose = false;

    CLI::App app{"Checks a wicketry-nftables configuration file without touching the firewall",
                 "wicketry-nftables-check"};
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", std::string("wicketry-nftables-check ") + wicketry::project_version,
                         "Print version information");
    app.add_option("-c,--config", path, "Configuration path")->type_name("CONFIG")->capture_default_str();
    app.add_flag("--strict", strict, "Exit with status 1 when there is any warning");
    app.add_flag("-v,--verbose", verbose, "Also say which ports share a key");

    if (auto status = wicketry::parse_or_exit_status(app, argc, argv)) return *status;

    std::vector<wicketry::config::UnknownField> unknown;
    std::vector<wicketry::config::RepeatedPort> repeated;
    const auto config = wicketry::config::load_config(path, &unknown, &repeated);
    if (!config) {
        // The text the daemon logs after "Unable to load config: ".
        std::cerr << config.error().display() << '\n';
        if (const auto* parse = std::get_if<wicketry::DaemonError::ConfigParse>(&config.error().kind()))
            if (parse->source.note) std::cerr << "note: " << *parse->source.note << '\n';
        std::cerr << std::flush;
        return 1;
    }
    std::cout << "Configuration " << path << " is valid\n" << wicketry::check::summarise(*config) << std::flush;

    std::vector<std::string> warnings;
    for (const auto& field : unknown) warnings.push_back(field.display());
    for (auto& line : wicketry::check::repeated_port_warnings(repeated)) warnings.push_back(std::move(line));
    for (auto& line : wicketry::check::config_warnings(*config)) warnings.push_back(std::move(line));
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0)
        for (auto& line : wicketry::check::mode_warnings(path, status.st_mode)) warnings.push_back(std::move(line));

    // This host's own forwarding, as the daemon would find it in this network namespace.
    const auto forwarding = wicketry::install::read_forwarding();
    for (auto& line : wicketry::check::forwarding_warnings(*config, forwarding)) warnings.push_back(std::move(line));

    for (const auto& line : warnings) std::cerr << "warning: " << line << '\n';
    // Printed always and never counted: forwarding may well be turned on later.
    for (const auto& line : wicketry::check::forwarding_notes(*config, forwarding))
        std::cerr << "note: " << line << '\n';
    if (verbose)
        for (const auto& line : wicketry::check::shared_key_notes(*config)) std::cerr << "note: " << line << '\n';
    std::cerr << std::flush;
    return strict && !warnings.empty() ? 1 : 0;
}
