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
        out += fmt::format("port {}: {} {}, period {}s, tolerance {}s, verdict {}, leave_policy {}", port, keys,
                           keys == 1 ? "key" : "keys", config::port_period(config, port),
                           config::port_tolerance(config, port), config::port_reject(config, port) ? "reject" : "drop",
                           config::leave_policy(config));
        // Named only when on, so the lines of a configuration without it stay as they were.
        out += config::log_knocks(config) ? ", log_knocks true\n" : "\n";
    }
    return out;
}

}  // namespace wicketry::check
