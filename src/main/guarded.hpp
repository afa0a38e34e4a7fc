#pragma once
// What the daemon tells the administrator about a configuration it takes up:
// the fields it ignores, what each port is guarded with (never a key), and
// which ports a reload changed.

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/unknown_field.hpp"

namespace wicketry {

// One WARN line per ignored field.
void log_unknown_fields(const std::string& path, const std::vector<config::UnknownField>& unknown);

// One INFO line per protected port.
void log_guarded_ports(const config::Config& config);

// "Reload changed ports: added 8443; removed 22; changed 2222", from the
// resolved settings of every port; a change of leave_policy is named too.
std::string reload_changes(const config::Config& before, const config::Config& after);

}  // namespace wicketry
