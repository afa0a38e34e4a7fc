#pragma once
// The command line of wicketry-knock (CLI11). Help and usage errors are
// printed here; the caller only sees the status to exit with.

#include <expected>
#include <ostream>
#include <span>

#include "knock/error.hpp"
#include "knock/options.hpp"

namespace wicketry::knock {

// A Command to run, or (as the error) the exit status after --help, --version
// or a usage error.
std::expected<Command, ExitStatus> parse_command_line(std::span<const char* const> args, std::ostream& out,
                                                      std::ostream& err);

}  // namespace wicketry::knock
