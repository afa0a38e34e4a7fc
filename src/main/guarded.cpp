// The daemon's notices about a configuration: fields ignored, ports guarded, what a reload changed.
#include "main/guarded.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "install/forwarding_advice.hpp"
#include "install/port_plans.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry {
namespace {

// A setting of the whole table is one switch; turning it is not named as a
// change of every port.
bool settings_differ(const config::Config& before, const config::Config& after, std::uint16_t port) {
    // A copy, because its table-wide switches are overwritten below. The port must be in both
    // configurations.
    auto old_settings = config::resolve_port(before, port);
    const auto new_settings = config::resolve_port(after, port);
    // Giving the old settings the new table-wide values leaves only the port's own differences to
    // compare. If a table-wide switch flips and nothing else does, ports 22 and 443 both compare
    // equal.
    for (const auto& setting : config::settings_table)
        if (setting.scope == config::Scope::table)
            old_settings.switches.*setting.resolved = new_settings.switches.*setting.resolved;
    return old_settings != new_settings;
}

}  // namespace

void log_unknown_fields(const std::string& path, const std::vector<config::UnknownField>& unknown) {
    for (const auto& field : unknown) log::core().warn("Config at '{}': {}", path, field.display());
}

void log_guarded_ports(const config::Config& config, const std::optional<install::Forwarding>& forwarding) {
    // The plans are collected while logging because the forwarding warning looks at all of them
    // together.
    std::vector<nft::PortPlan> plans;
    for (const auto& settings : config::resolve_ports(config)) {
        const auto& plan = plans.emplace_back(install::port_plan(settings));
        // Named only when on, so the lines of ports without the settings stay as they were.
        log::core().info("Guarding port {}: {} {}, period {}s, tolerance {}s, verdict {}{}{}", settings.port,
                         settings.keys.size(), settings.keys.size() == 1 ? "key" : "keys", settings.period,
                         settings.tolerance, nft::ruleset::verdict_word(plan.verdict),
                         plan.hook == nft::Hook::prerouting ? ", forwarded connections too" : "",
                         plan.reuse == nft::Reuse::from_source ? ", a code reusable from its knocking address" : "");
    }
    // When it is unknown whether the host forwards, nothing is said about it.
    if (!forwarding) return;
    if (const auto warning = install::forwarding_warning(plans, *forwarding)) log::core().warn("{}", *warning);
}

std::string reload_changes(const config::Config& before, const config::Config& after) {
    std::vector<std::uint16_t> added, removed, changed;
    for (const auto& [port, section] : after.ports) {
        // This check comes first because the comparison of settings needs the port on both sides.
        if (!before.ports.contains(port))
            added.push_back(port);
        else if (settings_differ(before, after, port))
            changed.push_back(port);
    }
    for (const auto& [port, section] : before.ports)
        if (!after.ports.contains(port)) removed.push_back(port);

    // Empty groups are left out, so adding 8443 and changing 2222 reads "Reload changed ports:
    // added 8443; changed 2222".
    std::vector<std::string> parts;
    if (!added.empty()) parts.push_back(fmt::format("added {}", fmt::join(added, ", ")));
    if (!removed.empty()) parts.push_back(fmt::format("removed {}", fmt::join(removed, ", ")));
    if (!changed.empty()) parts.push_back(fmt::format("changed {}", fmt::join(changed, ", ")));
    std::string text =
        parts.empty() ? "Reload changed no port" : fmt::format("Reload changed ports: {}", fmt::join(parts, "; "));
    // Added after either form of the text, so a reload that touches no port can still read "Reload
    // changed no port; leave_policy is now true".
    if (config::leave_policy(before) != config::leave_policy(after))
        text += fmt::format("; leave_policy is now {}", config::leave_policy(after));
    return text;
}

}  // namespace wicketry
