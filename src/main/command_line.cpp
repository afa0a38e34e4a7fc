#include "main/command_line.hpp"

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "main/version.hpp"

namespace wicketry {

std::variant<CommandLineOptions, int> parse_command_line(int argc, const char* const* argv) {
    CommandLineOptions options;
    CLI::App app{fmt::format("{} {}\n{}", program_name, program_version, program_description), program_name};
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, program_version),
                         "Print version information");
    app.add_flag("--debug", options.debug, "Enable debug logging");
    app.add_option("-c,--config", options.config, "Configuration path")
        ->type_name("CONFIG")
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << std::endl;
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << "error: " << error.what() << "\n\n"
                  << "Usage: wicketry-nftables [OPTIONS]\n\n"
                  << "For more information, try '--help'.\n"
                  << std::flush;
        return 2;
    }
    return options;
}

}  // namespace wicketry
