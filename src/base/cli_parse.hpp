#pragma once
// How the daemon and its checker end on help, version and usage errors.

#include <iostream>
#include <optional>
#include <string_view>

#include <CLI/CLI.hpp>

namespace wicketry {

// Parses the arguments; returns the exit status when the process ends here
// (0 after help or version, 2 after a usage error, reported on stderr).
// `usage` follows the program's name in the usage line.
inline std::optional<int> parse_or_exit_status(CLI::App& app, int argc, const char* const* argv,
                                               std::string_view usage = "[OPTIONS]") {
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
                  << "Usage: " << app.get_name() << " " << usage << "\n\n"
                  << "For more information, try '--help'.\n"
                  << std::flush;
        return 2;
    }
    return std::nullopt;
}

}  // namespace wicketry
