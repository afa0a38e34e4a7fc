#pragma once
// The resolved settings of a loaded configuration, as lines for an
// administrator. Keys are counted, never shown.

#include <string>

#include "config/config.hpp"

namespace wicketry::check {

// One line per protected port, each with the leave_policy (and log_knocks,
// guard_forwarded and reuse_from_source when on); ends with a newline.
std::string summarise(const config::Config& config);

}  // namespace wicketry::check
