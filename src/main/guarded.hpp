#pragma once
// What the daemon tells the administrator about a configuration it takes up:
// the fields it ignores, what each port is guarded with (never a key), the
// ports a forwarding host leaves unguarded, and which ports a reload changed.

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/unknown_field.hpp"
#include "install/forwarding.hpp"

namespace wicketry {

// One WARN line per ignored field.
void log_unknown_fields(const std::string& path, const std::vector<config::UnknownField>& unknown);

// One INFO line per protected port; then, when this host forwards packets
// (`forwarding`: none when unknown), one WARN line naming the ports guarded
// on `input` only (install/forwarding_advice.hpp).
void log_guarded_ports(const config::Config& config, const std::optional<install::Forwarding>& forwarding);

// "Reload changed ports: added 8443; removed 22; changed 2222", from the
// resolved settings of every port; a change of leave_policy is named too.
std::string reload_changes(const config::Config& before, const config::Config& after);

}  // namespace wicketry
