// Applying a configuration to the firewall and the code generators, and cleaning up at exit.
#include "main/apply.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <wicketry/fatal.hpp>

#include "base/log.hpp"
#include "install/port_plans.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry {
namespace {

// Carries a configuration into the firewall and the generator map, and takes it out again.
// Applying works in two steps: ports only the previous configuration had are withdrawn, then the
// new plans are set up and generators stored for the ports that got done. Leaving follows
// leave_policy: either ports stay closed without codes, or the whole table goes and they are open.
// The firewall reports failures per port, and the functions here turn them into returned errors or
// log lines.
Result<void> remove_dropped_ports(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                  const config::Config& previous) {
    std::vector<nft::PortPlan> dropped;
    for (const auto& plan : install::port_plans(previous)) {
        // A port in both configurations is left alone even if its settings changed; the set-up
        // that follows deals with it.
        if (config.ports.contains(plan.port)) continue;
        generators.erase(plan.port);
        dropped.push_back(plan);
    }
    // The policy of the configuration being replaced decides, not that of the new one: if the old
    // one had leave_policy on, a dropped port 22 ends closed even when the new one turns it off.
    const auto how = config::leave_policy(previous) ? nft::Withdrawal::close : nft::Withdrawal::remove;
    auto withdrawn = firewall.withdraw(dropped, how);
    // One error is enough to stop the reload, so only the first is passed on.
    if (!withdrawn.errors.empty()) return fail(std::move(withdrawn.errors.front().error));
    return {};
}

// What a clean-up that succeeded left behind, so that an administrator
// reading the log knows whether the ports are open or shut.
void log_left_closed(std::span<const nft::PortPlan> plans) {
    if (plans.empty()) {
        log::core().info("No port to leave closed");
        return;
    }
    std::vector<std::uint16_t> ports;
    for (const auto& plan : plans) ports.push_back(plan.port);
    log::core().info("{} {} left closed", ports.size() == 1 ? "Port" : "Ports", fmt::join(ports, ", "));
}

// Deleting the table takes its rules with it, so the configured ports are reported as left open.
// Without any port the line names the table alone.
void log_removed(const config::Config& config) {
    std::vector<std::uint16_t> ports;
    for (const auto& [port, section] : config.ports) ports.push_back(port);
    if (ports.empty())
        log::core().info("Table {} removed", nft::ruleset::table);
    else
        log::core().info("Table {} removed, {} {} left open", nft::ruleset::table, ports.size() == 1 ? "port" : "ports",
                         fmt::join(ports, ", "));
}

}  // namespace

Result<ApplyProgress> apply_config(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                   const config::Config* previous, const nft::StopRequest& stop,
                                   std::span<const nft::PortSpentCodes> known, std::vector<std::uint16_t>* leftovers) {
    // A null previous means a first start, where there is nothing to withdraw.
    if (previous)
        if (auto removed = remove_dropped_ports(firewall, generators, config, *previous); !removed)
            return fail(std::move(removed.error()));

    // plans and macs run in parallel: index i is the same port in both. The loop must append to
    // both or to neither, because the generators are matched to their ports by index further down.
    std::vector<nft::PortPlan> plans;
    std::vector<std::vector<SequenceMac>> macs;
    plans.reserve(config.ports.size());
    macs.reserve(config.ports.size());
    for (const auto& settings : config::resolve_ports(config)) {
        if (!settings.has_key_source) {
            // Validation refuses a port without keys; reaching here is a bug.
            fatal("Internal error");
        }
        auto& port_macs = macs.emplace_back();
        port_macs.reserve(settings.keys.size());
        for (const auto& key : settings.keys)
            port_macs.push_back(SequenceMac::create(key, settings.port, settings.period));
        plans.push_back(install::port_plan(settings));
    }

    auto outcome = firewall.set_up(plans, known, stop);
    // Handed over before the error check, so the caller has the leftover ports even when set-up
    // failed or was interrupted.
    if (leftovers != nullptr) *leftovers = std::move(outcome.beyond);
    // ports_done counts from the front of plans. With three plans and ports_done at 2, plans 0 and
    // 1 get their new generators, while the third port keeps whatever entry it had. This must come
    // before the error return, or ports already set up would be left with outdated generators.
    for (std::size_t i = 0; i < outcome.ports_done && i < plans.size(); ++i)
        generators.insert_or_assign(plans[i].port, std::move(macs[i]));
    if (outcome.error) return fail(std::move(*outcome.error));
    return outcome.interrupted ? ApplyProgress::interrupted : ApplyProgress::done;
}

void remove_leftover_ports(nft::Firewall& firewall, std::span<const std::uint16_t> leftovers) {
    if (leftovers.empty()) return;
    std::vector<nft::PortPlan> gone;
    for (const auto port : leftovers) {
        // The configuration has no settings for this port, so only the number is filled in and the
        // other fields keep their defaults.
        nft::PortPlan plan;
        plan.port = port;
        gone.push_back(plan);
    }
    const auto withdrawn = firewall.withdraw(gone, nft::Withdrawal::remove);
    for (const auto port : leftovers) {
        // All ports go in one withdrawal, so each port's result is found by looking for its number
        // among the errors; a port without an error counts as removed.
        const auto failed = std::ranges::find(withdrawn.errors, port, &nft::PortError::port);
        if (failed == withdrawn.errors.end())
            log::core().info("Removed port {}, left by an earlier run: it is not in the configuration", port);
        else
            log::core().warn("Unable to remove port {}, left by an earlier run; it stays closed: {}", port,
                             failed->error.display());
    }
}

CleanUp clean_up(nft::Firewall& firewall, const config::Config& config, SpentCodes spent) {
    CleanUp result;
    if (!config::leave_policy(config)) {
        if (spent == SpentCodes::keep) {
            // The codes must be read before delete_all, which takes the spent sets away with the
            // table. A failed read is kept in result.spent, not in errors, and does not hold back
            // the deletion.
            std::vector<std::uint16_t> ports;
            for (const auto& [port, section] : config.ports) ports.push_back(port);
            result.spent = firewall.spent_codes(ports);
        }
        if (auto deleted = firewall.delete_all(); !deleted)
            result.errors.push_back(std::move(deleted.error()));
        else
            log_removed(config);
        return result;
    }
    const auto plans = install::port_plans(config);
    auto withdrawn = firewall.withdraw(plans, nft::Withdrawal::close);
    // Here the withdrawal itself brings back the spent codes, so no separate read is needed. With
    // SpentCodes::ignore the result keeps its empty list.
    if (spent == SpentCodes::keep) result.spent = std::move(withdrawn.spent);
    for (auto& failed : withdrawn.errors) result.errors.push_back(std::move(failed.error));
    // The log line names every port as closed, so it is written only when none failed.
    if (result.errors.empty()) log_left_closed(plans);
    return result;
}

std::vector<DaemonError> seal_after_failed_reload(nft::Firewall& firewall, const config::Config& failed,
                                                  const config::Config& previous) {
    auto plans = install::port_plans(failed);
    // A port in both configurations is sealed once, with the failed configuration's plan. With 22
    // and 443 in the failed one and 22 and 8443 in the previous one, the list holds 22 and 443
    // from the failed one and 8443 from the previous one.
    for (const auto& plan : install::port_plans(previous))
        if (!failed.ports.contains(plan.port)) plans.push_back(plan);
    auto withdrawn = firewall.withdraw(plans, nft::Withdrawal::seal);
    std::vector<DaemonError> errors;
    for (auto& sealing : withdrawn.errors) errors.push_back(std::move(sealing.error));
    if (errors.empty()) log_left_closed(plans);
    return errors;
}

void log_clean_up_errors(std::span<const DaemonError> errors) {
    for (const auto& error : errors) log::core().error("Unable to clean up nftables: {}", error.debug());
}

}  // namespace wicketry
