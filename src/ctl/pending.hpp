#pragma once
// What the configuration file would change if the running daemon reloaded
// it: ports added, removed, or with other settings or keys, and settings of
// the whole table. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/in_force.hpp"

namespace wicketry::ctl {

enum class Change { added, removed, changed };

std::string_view change_name(Change change);

struct PendingChange {
    std::optional<std::uint16_t> port;  // none: a table-wide setting
    Change change = Change::changed;
    // For a change, each setting that differs: "period 30s → 60s", "keys changed".
    std::vector<std::string> settings;

    bool operator==(const PendingChange&) const = default;
};

// `file` is install::in_force() of the configuration file; table-wide changes come last.
std::vector<PendingChange> pending_changes(const install::InForce& in_force, const install::InForce& file);

}  // namespace wicketry::ctl
