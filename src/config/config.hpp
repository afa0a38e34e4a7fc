#pragma once
// The configuration model: what the YAML file says, kept exactly as written
// (unset stays distinct from any value), plus the per-port resolution rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/settings_table.hpp"

namespace wicketry::config {

// A port's keys: one string, or a list (the key in use and older ones kept
// during rotation). A single string and a one-element list are different
// configurations even though they resolve to the same keys.
struct PskPortConfig {
    struct Single {
        std::string psk;
        bool operator==(const Single&) const = default;
    };
    struct List {
        std::vector<std::string> psks;
        bool operator==(const List&) const = default;
    };

    std::variant<Single, List> value;

    bool operator==(const PskPortConfig&) const = default;
};

// One port section, or the `global` section.
struct PortConfig {
    std::optional<PskPortConfig> psk;
    std::optional<std::uint64_t> period;     // seconds
    std::optional<std::uint64_t> tolerance;  // seconds
    std::optional<bool> reject;
    // The settings of settings_table that a port section may set; mapping form only.
    WrittenSwitches switches;

    bool operator==(const PortConfig&) const = default;
};

struct Config {
    std::map<std::uint16_t, PortConfig> ports;
    std::optional<PortConfig> global;
    std::optional<bool> leave_policy;
    // The settings of settings_table for the whole table. Mapping form only;
    // the positional form keeps its three elements.
    WrittenSwitches switches;

    bool operator==(const Config&) const = default;
};

inline constexpr std::uint64_t default_period = 30;
inline constexpr std::uint64_t default_tolerance = 10;
inline constexpr bool default_reject = false;

// What one port is guarded with. Each setting comes from the port's own
// section, else from `global`, else from the default; the key list is taken
// whole from one place.
struct PortSettings {
    std::uint16_t port = 0;
    std::vector<std::string> keys;
    // False when neither the port nor `global` names keys. Validation refuses
    // that, so only an unvalidated configuration resolves to it.
    bool has_key_source = false;
    std::uint64_t period = default_period;
    std::uint64_t tolerance = default_tolerance;
    bool reject = default_reject;
    // Each setting of settings_table; one of the whole table as the top level of the file has it.
    Switches switches;

    bool operator==(const PortSettings&) const = default;
};

PortSettings resolve_port(const Config& config, std::uint16_t port);
// Every listed port, in port order.
std::vector<PortSettings> resolve_ports(const Config& config);

// True only when the file says `leave_policy: true`.
bool leave_policy(const Config& config);
// The settings of the whole table as resolved; the others at their defaults.
Switches table_switches(const Config& config);

}  // namespace wicketry::config
