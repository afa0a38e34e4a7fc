#include "main/guarded.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

namespace wicketry {
namespace {

struct Resolved {
    std::vector<std::string> keys;
    std::uint64_t period;
    std::uint64_t tolerance;
    bool reject;
    bool operator==(const Resolved&) const = default;
};

Resolved resolve(const config::Config& config, std::uint16_t port) {
    return {config::port_psks(config, port).value_or(std::vector<std::string>{}), config::port_period(config, port),
            config::port_tolerance(config, port), config::port_reject(config, port)};
}

}  // namespace

void log_unknown_fields(const std::string& path, const std::vector<config::UnknownField>& unknown) {
    for (const auto& field : unknown) log::core().warn("Config at '{}': {}", path, field.display());
}

void log_guarded_ports(const config::Config& config) {
    for (const auto& [port, section] : config.ports) {
        const auto settings = resolve(config, port);
        log::core().info("Guarding port {}: {} {}, period {}s, tolerance {}s, verdict {}", port, settings.keys.size(),
                         settings.keys.size() == 1 ? "key" : "keys", settings.period, settings.tolerance,
                         settings.reject ? "reject" : "drop");
    }
}

std::string reload_changes(const config::Config& before, const config::Config& after) {
    std::vector<std::uint16_t> added, removed, changed;
    for (const auto& [port, section] : after.ports) {
        if (!before.ports.contains(port))
            added.push_back(port);
        else if (resolve(before, port) != resolve(after, port))
            changed.push_back(port);
    }
    for (const auto& [port, section] : before.ports)
        if (!after.ports.contains(port)) removed.push_back(port);

    std::vector<std::string> parts;
    if (!added.empty()) parts.push_back(fmt::format("added {}", fmt::join(added, ", ")));
    if (!removed.empty()) parts.push_back(fmt::format("removed {}", fmt::join(removed, ", ")));
    if (!changed.empty()) parts.push_back(fmt::format("changed {}", fmt::join(changed, ", ")));
    std::string text =
        parts.empty() ? "Reload changed no port" : fmt::format("Reload changed ports: {}", fmt::join(parts, "; "));
    if (config::leave_policy(before) != config::leave_policy(after))
        text += fmt::format("; leave_policy is now {}", config::leave_policy(after));
    return text;
}

}  // namespace wicketry
