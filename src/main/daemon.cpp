#include "main/daemon.hpp"

namespace wicketry {

// The configuration, firewall and main loop steps join here as they land.
int run_daemon(const CommandLineOptions&) { return 1; }

}  // namespace wicketry
