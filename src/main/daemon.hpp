#pragma once
// The daemon's life after the process is set up: take the namespace, load,
// apply, loop, clean up.

#include "main/command_line.hpp"

namespace wicketry {

// Returns the process exit status.
int run_daemon(const CommandLineOptions& options);

}  // namespace wicketry
