// The daemon's options (CLI11), with the exit status of help, version and usage errors.
#include "main/command_line.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <wicketry/version.hpp>

#include "base/cli_parse.hpp"

namespace wicketry {
namespace {
// Declares the daemon's options with CLI11 and parses the arguments straight into a
// CommandLineOptions, whose initial values serve as the defaults.
constexpr const char* program_name = "wicketry-nftables";
}  // namespace

std::expected<CommandLineOptions, int> parse_command_line(int argc, const char* const* argv) {
    CommandLineOptions options;
    // The app keeps references to the fields of options, so options must be declared first and
    // outlive it.
    CLI::App app{fmt::format("{} {}\n{}", program_name, project_version, project_description), program_name};
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, project_version),
                         "Print version information");
    // Without the override disabled, CLI11 would also accept a value, as in --debug=false.
    app.add_flag("--debug", options.debug, "Enable debug logging")->disable_flag_override();
    // capture_default_str records the field's present value for the help text, so the field must
    // already hold its default here.
    app.add_option("-c,--config", options.config, "Configuration path")->type_name("CONFIG")->capture_default_str();
    app.add_option("--state-dir", options.state_dir, "Folder for the spent knock codes kept across restarts")
        ->type_name("DIR")
        ->capture_default_str();
    app.add_option("--lock-dir", options.lock_dir, "Folder for the one-instance lock")
        ->type_name("DIR")
        ->capture_default_str();

    // The test is whether a status is present, not whether it is zero: help and version give 0 and
    // still end here.
    if (auto status = parse_or_exit_status(app, argc, argv)) return std::unexpected(*status);
    return options;
}

}  // namespace wicketry
