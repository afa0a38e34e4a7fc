#pragma once
// The daemon's command line.

#include <expected>
#include <string>

#include "base/paths.hpp"

namespace wicketry {

struct CommandLineOptions {
    bool debug = false;
    std::string config = default_config_path;
    // Where the spent codes are kept while the daemon is stopped.
    std::string state_dir = default_state_dir;
    // Where the one-instance lock of each network namespace lives.
    std::string lock_dir = default_lock_dir;
};

// The options, or (as the error) the exit status when the process ends here: 0
// after help or version, 2 after a usage error (the parser has printed what it
// has to say).
std::expected<CommandLineOptions, int> parse_command_line(int argc, const char* const* argv);

}  // namespace wicketry
