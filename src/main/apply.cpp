#include "main/apply.hpp"

#include <limits>
#include <set>

#include <wicketry/fatal.hpp>

#include "base/log.hpp"
#include "nftables/set_sizing.hpp"

namespace wicketry {
namespace {

nft::KnockLog knock_log(const config::Config& config) {
    return config::log_knocks(config) ? nft::KnockLog::on : nft::KnockLog::off;
}

}  // namespace

std::vector<nft::PortPlan> port_plans(const config::Config& config) {
    std::vector<nft::PortPlan> plans;
    plans.reserve(config.ports.size());
    for (const auto& [port, section] : config.ports) {
        const auto keys = config::port_psks(config, port);
        plans.push_back({port, nft::verdict_of(config::port_reject(config, port)),
                         nft::set_parameters(keys ? keys->size() : 0, config::port_period(config, port),
                                             config::port_tolerance(config, port)),
                         knock_log(config)});
    }
    return plans;
}

namespace {

Result<void> remove_dropped_ports(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                  const config::Config& previous) {
    std::vector<nft::PortPlan> dropped;
    for (const auto& plan : port_plans(previous)) {
        if (config.ports.contains(plan.port)) continue;
        generators.erase(plan.port);
        dropped.push_back(plan);
    }
    const auto how = config::leave_policy(previous) ? nft::Withdrawal::close : nft::Withdrawal::remove;
    auto errors = firewall.withdraw(dropped, how);
    if (!errors.empty()) return fail(std::move(errors.front().error));
    return {};
}

void log_clean_up_errors(const std::vector<nft::PortError>& errors) {
    for (const auto& failed : errors) log::core().error("Unable to clean up nftables: {}", failed.error.debug());
}

}  // namespace

Result<ApplyProgress> apply_config(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                   const config::Config* previous, const nft::StopRequest& stop) {
    if (previous)
        if (auto removed = remove_dropped_ports(firewall, generators, config, *previous); !removed)
            return fail(std::move(removed.error()));

    std::vector<nft::PortPlan> plans;
    std::vector<std::vector<SequenceMac>> macs;
    plans.reserve(config.ports.size());
    macs.reserve(config.ports.size());
    for (const auto& [port, section] : config.ports) {
        const auto period = config::port_period(config, port);
        const auto tolerance = config::port_tolerance(config, port);
        const auto keys = config::port_psks(config, port);
        if (!keys) {
            // Validation refuses a port without keys; reaching here is a bug.
            fatal("Internal error");
        }
        auto& port_macs = macs.emplace_back();
        port_macs.reserve(keys->size());
        for (const auto& key : *keys) port_macs.push_back(SequenceMac::create(key, port, period));
        plans.push_back({port, nft::verdict_of(config::port_reject(config, port)),
                         nft::set_parameters(keys->size(), period, tolerance), knock_log(config)});
    }

    auto outcome = firewall.set_up(plans, stop);
    for (std::size_t i = 0; i < outcome.ports_done && i < plans.size(); ++i)
        generators.insert_or_assign(plans[i].port, std::move(macs[i]));
    if (outcome.error) return fail(std::move(*outcome.error));
    return outcome.interrupted ? ApplyProgress::interrupted : ApplyProgress::done;
}

bool clean_up(nft::Firewall& firewall, const config::Config& config, Result<std::vector<nft::PortSpentCodes>>* spent) {
    if (!config::leave_policy(config)) {
        if (spent != nullptr) {
            std::vector<std::uint16_t> ports;
            for (const auto& [port, section] : config.ports) ports.push_back(port);
            *spent = firewall.spent_codes(ports);
        }
        if (auto deleted = firewall.delete_all(); !deleted) {
            log::core().error("Unable to clean up nftables: {}", deleted.error().debug());
            return false;
        }
        return true;
    }
    const auto plans = port_plans(config);
    const auto errors = firewall.withdraw(plans, nft::Withdrawal::close, spent);
    log_clean_up_errors(errors);
    return errors.empty();
}

bool seal_after_failed_reload(nft::Firewall& firewall, const config::Config& failed, const config::Config& previous) {
    auto plans = port_plans(failed);
    for (const auto& plan : port_plans(previous))
        if (!failed.ports.contains(plan.port)) plans.push_back(plan);
    const auto errors = firewall.withdraw(plans, nft::Withdrawal::seal);
    log_clean_up_errors(errors);
    return errors.empty();
}

}  // namespace wicketry
