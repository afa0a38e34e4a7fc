// The checker's lines of resolved settings, keys counted and never shown.
#include "check/summary.hpp"

#include <fmt/format.h>

#include "install/port_plans.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::check {

std::string summarise(const config::Config& config) {
    std::string out;
    if (config.ports.empty()) out += "no ports protected\n";
    for (const auto& port : config::resolve_ports(config)) {
        // Validation guarantees a key source for every listed port; an empty
        // list is allowed and leaves the port closed to every knock.
        const auto keys = port.keys.size();
        out += fmt::format("port {}: {} {}, period {}s, tolerance {}s, verdict {}, leave_policy {}", port.port, keys,
                           keys == 1 ? "key" : "keys", port.period, port.tolerance,
                           nft::ruleset::verdict_word(install::port_plan(port).verdict), config::leave_policy(config));
        // Named only when on, so the lines of a configuration without them stay as they were.
        for (const auto& setting : config::settings_table)
            if (port.switches.*setting.resolved) out += fmt::format(", {} true", setting.name);
        out += '\n';
    }
    return out;
}

}  // namespace wicketry::check
