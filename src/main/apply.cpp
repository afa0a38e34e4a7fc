#include "main/apply.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/log.hpp"
#include "config/set_parameters.hpp"

namespace wicketry {

std::uint64_t set_timeout(std::uint64_t period, std::uint64_t tolerance) {
    return config::set_timeout(period, tolerance);
}

std::uint64_t set_size(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance) {
    return config::set_size(keys, period, tolerance);
}

namespace {

Result<void> remove_dropped_ports(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                  const config::Config& previous) {
    std::set<std::uint16_t> kept;
    for (const auto& [port, section] : config.ports) kept.insert(port);
    const bool lock = config::leave_policy(previous);
    for (const auto& [port, section] : previous.ports) {
        if (kept.contains(port)) continue;
        generators.erase(port);
        if (auto removed = firewall.remove_port(port, lock, config::port_reject(previous, port)); !removed)
            return removed;
    }
    return {};
}

}  // namespace

Result<void> apply_config(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                          const config::Config* previous) {
    if (previous)
        if (auto removed = remove_dropped_ports(firewall, generators, config, *previous); !removed) return removed;

    firewall.set_knock_log(config::log_knocks(config) ? nft::KnockLog::on : nft::KnockLog::off);

    for (const auto& [port, section] : config.ports) {
        const auto period = config::port_period(config, port);
        const auto tolerance = config::port_tolerance(config, port);
        const auto keys = config::port_psks(config, port);
        if (!keys) {
            // Validation refuses a port without keys; reaching here is a bug.
            std::fputs("Internal error\n", stderr);
            std::_Exit(1);
        }
        std::vector<SequenceMac> macs;
        macs.reserve(keys->size());
        for (const auto& key : *keys) macs.push_back(SequenceMac::create(key, port, period));

        if (auto installed =
                firewall.set_up_port(port, set_timeout(period, tolerance), config::port_reject(config, port),
                                     set_size(keys->size(), period, tolerance));
            !installed)
            return installed;
        generators.insert_or_assign(port, std::move(macs));
    }
    return {};
}

bool clean_up(nft::Firewall& firewall, const config::Config& config) {
    if (!config::leave_policy(config)) {
        if (auto deleted = firewall.delete_all(); !deleted) {
            log::core().error("Unable to clean up nftables: {}", deleted.error().debug());
            return false;
        }
        return true;
    }
    bool all_closed = true;
    for (const auto& [port, section] : config.ports) {
        if (auto closed = firewall.remove_port(port, true, config::port_reject(config, port)); !closed) {
            log::core().error("Unable to clean up nftables: {}", closed.error().debug());
            all_closed = false;
        }
    }
    return all_closed;
}

}  // namespace wicketry
