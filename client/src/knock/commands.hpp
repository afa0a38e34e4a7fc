#pragma once
// The four subcommands and the runner that turns their outcome into a
// message and an exit status.

#include <ostream>
#include <span>

#include "knock/error.hpp"
#include "knock/options.hpp"

namespace wicketry::knock {

Outcome<void> run_code(const CodeOptions& options, std::ostream& out, std::ostream& err);
// Relays the process's standard input and output.
Outcome<void> run_connect(const ConnectOptions& options, std::ostream& err);
// Listens until SIGINT or SIGTERM.
Outcome<void> run_forward(const ForwardOptions& options, std::ostream& err);
Outcome<void> run_genkey(std::ostream& out);

// The whole program: parses args (args[0] is the program name), runs the
// command, prints any failure as "wicketry-knock: <message>" on err.
int run_knock(std::span<const char* const> args, std::ostream& out, std::ostream& err);

}  // namespace wicketry::knock
