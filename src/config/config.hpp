#pragma once
// The configuration model: what the YAML file says, kept exactly as written
// (unset stays distinct from any value), plus the per-port resolution rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
    // Opt-in: the port is guarded on prerouting, before destination NAT, so
    // that connections this host forwards (published container ports, VMs)
    // meet the knock too. Mapping form only.
    std::optional<bool> guard_forwarded;
    // Opt-in: once a valid code from an address opens a connection, later
    // SYNs from that address with the same code get in until the spent code
    // expires. Mapping form only.
    std::optional<bool> reuse_from_source;

    bool operator==(const PortConfig&) const = default;
};

struct Config {
    std::map<std::uint16_t, PortConfig> ports;
    std::optional<PortConfig> global;
    std::optional<bool> leave_policy;
    // Opt-in: the port chains also count and log knocks to an nflog group
    // that the daemon reads. Mapping form only; the positional form keeps
    // its three elements.
    std::optional<bool> log_knocks;

    bool operator==(const Config&) const = default;
};

inline constexpr std::uint64_t default_period = 30;
inline constexpr std::uint64_t default_tolerance = 10;
inline constexpr bool default_reject = false;
inline constexpr bool default_guard_forwarded = false;
inline constexpr bool default_reuse_from_source = false;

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
    // The table-wide `log_knocks`, which every port's chain follows.
    bool log_knocks = false;
    bool guard_forwarded = default_guard_forwarded;
    bool reuse_from_source = default_reuse_from_source;

    bool operator==(const PortSettings&) const = default;
};

PortSettings resolve_port(const Config& config, std::uint16_t port);
// Every listed port, in port order.
std::vector<PortSettings> resolve_ports(const Config& config);

// True only when the file says `leave_policy: true`.
bool leave_policy(const Config& config);
// True only when the file says `log_knocks: true`.
bool log_knocks(const Config& config);

}  // namespace wicketry::config
