#include "nftables/firewall.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {
namespace {

using namespace detail;

// What withdrawing one port runs, and what of it was already gone.
struct PortWithdrawal {
    std::vector<std::string> cmds;
    std::vector<std::string> gone;
};

void chain_commands(const TableListing* listed, const PortPlan& plan, Withdrawal how, PortWithdrawal& w) {
    const auto port = plan.port;
    const auto chain_name = ruleset::port_chain_name(port);
    const bool chain_there = listed != nullptr && listed->chain(chain_name) != nullptr;
    switch (how) {
        case Withdrawal::close:
            if (chain_there)
                w.cmds.push_back(commands::closing_buffer(port, plan.verdict));
            else
                w.gone.push_back("chain " + chain_name);
            break;
        case Withdrawal::seal: {
            w.cmds = {commands::add_table(), commands::add_port_chain(port),
                      commands::closing_buffer(port, plan.verdict)};
            add_base_chains(plan, w.cmds);
            // A jump from either base chain reaches the closed chain.
            const auto jumped = [&](const ruleset::BaseChain* base) { return has_jump(listed, *base, port); };
            if (std::ranges::none_of(ruleset::base_chains, jumped))
                w.cmds.push_back(commands::add_jump_rule(ruleset::base_chain(plan.hook), port));
            break;
        }
        case Withdrawal::remove:
            // Jump rules first: a chain that is still jumped to cannot be deleted.
            for (const auto* base : ruleset::base_chains)
                for (const auto* rule : jumps_of(listed, *base, port))
                    if (rule->handle) w.cmds.push_back(commands::delete_rule(base->name, *rule->handle));
            if (chain_there)
                w.cmds.push_back(commands::delete_port_chain(port));
            else
                w.gone.push_back("chain " + chain_name);
            break;
    }
}

// The chain no longer mentions the sets, so they can go.
void set_commands(const TableListing* listed, const PortPlan& plan, Withdrawal how, PortWithdrawal& w) {
    const auto port = plan.port;
    for (const auto& name : {ruleset::valid_set_name(port), ruleset::spent_set_name(port)}) {
        if (listed != nullptr && listed->set(name) != nullptr)
            w.cmds.push_back(commands::delete_set(name));
        else if (how != Withdrawal::seal)
            w.gone.push_back("set " + name);
    }
    // Reuse sets go whatever the plan says; missing is news only where it wants them.
    const auto wanted_reuse = ruleset::wanted_reuse_sets(plan);
    for (const auto& set : ruleset::reuse_sets(port)) {
        if (listed != nullptr && listed->set(set.name) != nullptr)
            w.cmds.push_back(commands::delete_set(set.name));
        else if (how != Withdrawal::seal && std::ranges::find(wanted_reuse, set) != wanted_reuse.end())
            w.gone.push_back("set " + set.name);
    }
}

std::vector<PortCommands> withdrawal_commands(const TableListing* listed, std::span<const PortPlan> plans,
                                              Withdrawal how) {
    std::vector<PortCommands> ports;
    for (const auto& plan : plans) {
        PortWithdrawal w;
        chain_commands(listed, plan, how, w);
        set_commands(listed, plan, how, w);
        if (!w.gone.empty())
            log::nftables().warn("Port {} was already partly gone: {}", plan.port, fmt::join(w.gone, ", "));
        if (!w.cmds.empty()) ports.push_back({plan.port, std::move(w.cmds), {}});
    }
    return ports;
}

void fail_all(Withdrawn& result, std::span<const PortPlan> plans, const DaemonError& error) {
    result.spent = fail(error);
    for (const auto& plan : plans) result.errors.push_back({plan.port, error});
}

}  // namespace

Withdrawn Firewall::withdraw(std::span<const PortPlan> plans, Withdrawal how) {
    Withdrawn result;
    if (plans.empty()) return result;
    auto made = contexts_();
    if (!made) {
        fail_all(result, plans, made.error());
        return result;
    }
    Context& context = **made;
    auto table = read_table(context);
    if (!table) {
        fail_all(result, plans, table.error());
        return result;
    }
    const TableListing* listed = *table ? &**table : nullptr;
    std::vector<std::uint16_t> listed_ports;
    listed_ports.reserve(plans.size());
    for (const auto& plan : plans) listed_ports.push_back(plan.port);
    result.spent = spent_in(listed, listed_ports);
    if (listed == nullptr && how != Withdrawal::seal) {
        log::nftables().warn("Table inet wicketry is already gone, nothing to withdraw");
        return result;
    }

    const auto ports = withdrawal_commands(listed, plans, how);
    BatchPolicy policy = set_up_policy();
    policy.across_ports = AfterFailure::go_on;
    auto outcome = run_port_batches(context, ports, policy, {});
    for (auto& failure : outcome.failures) result.errors.push_back({failure.port, std::move(failure.error)});
    return result;
}

}  // namespace wicketry::nft
