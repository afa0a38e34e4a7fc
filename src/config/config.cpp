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

// The setting as the file has it for the port: the port's own, else `global`'s;
// or the table's.
std::optional<bool> written(const Config& config, std::uint16_t port, const Switch& setting) {
    if (setting.scope == Scope::table) return config.switches.*setting.written;
    if (const auto it = config.ports.find(port);
        it != config.ports.end() && (it->second.switches.*setting.written).has_value())
        return it->second.switches.*setting.written;
    if (config.global) return config.global->switches.*setting.written;
    return std::nullopt;
}

}  // namespace

PortSettings resolve_port(const Config& config, std::uint16_t port) {
    PortSettings settings;
    settings.port = port;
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
    for (const auto& setting : settings_table)
        settings.switches.*setting.resolved = written(config, port, setting).value_or(setting.fallback);
    return settings;
}

std::vector<PortSettings> resolve_ports(const Config& config) {
    std::vector<PortSettings> ports;
    ports.reserve(config.ports.size());
    for (const auto& [port, section] : config.ports) ports.push_back(resolve_port(config, port));
    return ports;
}

bool leave_policy(const Config& config) { return config.leave_policy.value_or(false); }

Switches table_switches(const Config& config) {
    Switches switches;
    for (const auto& setting : settings_table)
        if (setting.scope == Scope::table)
            switches.*setting.resolved = (config.switches.*setting.written).value_or(setting.fallback);
    return switches;
}

}  // namespace wicketry::config
