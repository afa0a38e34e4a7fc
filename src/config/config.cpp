// Resolving a port's settings: its own section first, then the global ones, then the defaults.
#include "config/config.hpp"

namespace wicketry::config {
namespace {

// The first of the port's own value and the global value that is set.
template <class T>
std::optional<T> resolve(const Config& config, std::uint16_t port, std::optional<T> PortConfig::*field) {
    if (const auto it = config.ports.find(port); it != config.ports.end() && (it->second.*field).has_value())
        return it->second.*field;
    if (config.global && ((*config.global).*field).has_value()) return (*config.global).*field;
    return std::nullopt;
}

}  // namespace

PortSettings resolve_port(const Config& config, std::uint16_t port) {
    PortSettings settings;
    settings.port = port;
    settings.log_knocks = log_knocks(config);
    if (const auto psk = resolve(config, port, &PortConfig::psk)) {
        settings.has_key_source = true;
        if (const auto* single = std::get_if<PskPortConfig::Single>(&psk->value))
            settings.keys = {single->psk};
        else
            settings.keys = std::get<PskPortConfig::List>(psk->value).psks;
    }
    settings.period = resolve(config, port, &PortConfig::period).value_or(default_period);
    settings.tolerance = resolve(config, port, &PortConfig::tolerance).value_or(default_tolerance);
    settings.reject = resolve(config, port, &PortConfig::reject).value_or(default_reject);
    settings.guard_forwarded = resolve(config, port, &PortConfig::guard_forwarded).value_or(default_guard_forwarded);
    settings.reuse_from_source =
        resolve(config, port, &PortConfig::reuse_from_source).value_or(default_reuse_from_source);
    return settings;
}

std::vector<PortSettings> resolve_ports(const Config& config) {
    std::vector<PortSettings> ports;
    ports.reserve(config.ports.size());
    for (const auto& [port, section] : config.ports) ports.push_back(resolve_port(config, port));
    return ports;
}

bool leave_policy(const Config& config) { return config.leave_policy.value_or(false); }

bool log_knocks(const Config& config) { return config.log_knocks.value_or(false); }

}  // namespace wicketry::config
