#include "check/summary.hpp"

#include <fmt/format.h>

namespace wicketry::check {

std::string summarise(const config::Config& config) {
    std::string out;
    if (config.ports.empty()) out += "no ports protected\n";
    for (const auto& [port, section] : config.ports) {
        // Validation guarantees a key source for every listed port; an empty
        // list is allowed and leaves the port closed to every knock.
        const auto keys = config::port_psks(config, port).value_or(std::vector<std::string>{}).size();
        out += fmt::format("port {}: {} {}, period {}s, tolerance {}s, verdict {}, leave_policy {}\n", port, keys,
                           keys == 1 ? "key" : "keys", config::port_period(config, port),
                           config::port_tolerance(config, port), config::port_reject(config, port) ? "reject" : "drop",
                           config::leave_policy(config));
    }
    return out;
}

}  // namespace wicketry::check
