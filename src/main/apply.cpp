#include "main/apply.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

#include "base/log.hpp"

namespace wicketry {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return a != 0 && b > max_u64 / a ? max_u64 : a * b; }

}  // namespace

std::uint64_t set_timeout(std::uint64_t period, std::uint64_t tolerance) {
    return add_sat(period, mul_sat(2, tolerance));
}

// The kernel counts an element against the set's size from its insertion
// until the set's garbage collector has removed it, and that collector runs
// only every gc-interval G = 2 × (P + 2T); a run that meets a transaction in
// progress is skipped until the next. So an element can count for up to its
// lifetime plus 2G after it expired.
//
// Per window each key contributes at most one code to each set:
// - valid set: added at the window start, lifetime ≤ P + T;
// - spent set: added by the packet path when the code is used (no later than
//   P + T after the window start, and only once: it is refused afterwards),
//   default lifetime P + 2T.
// The longest a window's code counts is thus 2P + 3T + 2G = 6P + 11T after its
// window's start, so at most W = 7 + ⌈11T/P⌉ windows (the current included)
// have codes still counted at any moment. A reload that changes keys but not
// their number keeps the spent set with the old keys' codes, and spent codes
// restored across a restart come from the same windows: twice that room
// covers both. A port without keys still gets sets of a usable size.
//
// S = 2 × max(n, 1) × (7 + ⌈11T/P⌉), at most the kernel's 32-bit limit.
std::uint64_t set_size(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance) {
    constexpr std::uint64_t kernel_limit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t p = period == 0 ? 1 : period;  // validation refuses 0
    const std::uint64_t eleven_t = mul_sat(11, tolerance);
    const std::uint64_t windows = add_sat(7, eleven_t / p + (eleven_t % p != 0 ? 1 : 0));
    const std::uint64_t size = mul_sat(mul_sat(2, keys == 0 ? 1 : keys), windows);
    return size > kernel_limit ? kernel_limit : size;
}

nft::SetParameters set_parameters(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance) {
    const auto timeout = set_timeout(period, tolerance);
    return {set_size(keys, period, tolerance), timeout, mul_sat(2, timeout)};
}

std::vector<nft::PortPlan> port_plans(const config::Config& config) {
    std::vector<nft::PortPlan> plans;
    plans.reserve(config.ports.size());
    for (const auto& [port, section] : config.ports) {
        const auto keys = config::port_psks(config, port);
        plans.push_back({port, nft::verdict_of(config::port_reject(config, port)),
                         set_parameters(keys ? keys->size() : 0, config::port_period(config, port),
                                        config::port_tolerance(config, port))});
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
            std::fputs("Internal error\n", stderr);
            std::_Exit(1);
        }
        auto& port_macs = macs.emplace_back();
        port_macs.reserve(keys->size());
        for (const auto& key : *keys) port_macs.push_back(SequenceMac::create(key, port, period));
        plans.push_back({port, nft::verdict_of(config::port_reject(config, port)),
                         set_parameters(keys->size(), period, tolerance)});
    }

    auto outcome = firewall.set_up(plans, stop);
    for (std::size_t i = 0; i < outcome.ports_done && i < plans.size(); ++i)
        generators.insert_or_assign(plans[i].port, std::move(macs[i]));
    if (outcome.error) return fail(std::move(*outcome.error));
    return outcome.interrupted ? ApplyProgress::interrupted : ApplyProgress::done;
}

bool clean_up(nft::Firewall& firewall, const config::Config& config) {
    if (!config::leave_policy(config)) {
        if (auto deleted = firewall.delete_all(); !deleted) {
            log::core().error("Unable to clean up nftables: {}", deleted.error().debug());
            return false;
        }
        return true;
    }
    const auto plans = port_plans(config);
    const auto errors = firewall.withdraw(plans, nft::Withdrawal::close);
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
