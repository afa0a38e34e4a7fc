#pragma once
// The resolved settings of a loaded configuration, as lines for an
// administrator. Keys are counted, never shown.

#include <string>

#include "config/config.hpp"

namespace wicketry::check {

// One line per protected port, each with the leave_policy (and each setting of
// settings_table that is on); ends with a newline.
std::string summarise(const config::Config& config);

}  // namespace wicketry::check
