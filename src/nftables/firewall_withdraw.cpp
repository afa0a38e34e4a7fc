// Withdrawal: each port's chain closed, sealed or deleted with its jumps, then its sets deleted.
#include "nftables/firewall.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"
#include "nftables/comparison.hpp"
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

// Has to run before set_commands on the same PortWithdrawal: sealing assigns the whole command
// list, so set deletions queued earlier would be lost, and a set can go only once the chain has
// stopped using it.
void chain_commands(const Layout& layout, const PortFound& port, Withdrawal how, PortWithdrawal& w) {
    const auto& objects = *port.wanted;
    const bool chain_there = port.chain != ChainState::missing;
    switch (how) {
        // Closing changes only a chain that exists; its jump rules stay as they are, and a missing
        // chain is noted, not created.
        case Withdrawal::close:
            if (chain_there)
                w.cmds.push_back(layout.closed_body(objects));
            else
                w.gone.push_back("chain " + port.wanted->chain);
            break;
        case Withdrawal::seal:
            // Sealing has to work even with no table, since withdraw() carries on without a
            // listing for it. So everything is added from the top down: table, chain, body, then
            // the base chains, which must exist before a jump can be put in one.
            w.cmds = {commands::add_table(), layout.add_chain(objects), layout.closed_body(objects)};
            add_base_chains(objects.plan, w.cmds);
            // A jump from either base chain reaches the closed chain.
            if (!port.jump.anywhere()) w.cmds.push_back(layout.add_jump(objects));
            break;
        case Withdrawal::remove:
            // Jump rules first: a chain that is still jumped to cannot be deleted.
            for (std::size_t b = 0; b < ruleset::base_chains.size(); ++b)
                for (const auto* rule : port.jump.rules[b])
                    if (rule->handle) w.cmds.push_back(layout.delete_jump(*ruleset::base_chains[b], *rule->handle));
            if (chain_there)
                w.cmds.push_back(layout.delete_chain(objects));
            else
                w.gone.push_back("chain " + port.wanted->chain);
            break;
    }
}

// The chain no longer mentions the sets, so they can go. Reuse sets go
// whatever the plan says; missing is news only where it wants them.
void set_commands(const Layout& layout, const PortFound& port, Withdrawal how, PortWithdrawal& w) {
    // A wanted set that is missing gets no delete command, which would fail and stop the port's
    // remaining commands. Sealing does not report it either.
    for (const auto& set : port.sets) {
        if (set.listed != nullptr)
            w.cmds.push_back(layout.delete_set(set.wanted.name));
        else if (how != Withdrawal::seal)
            w.gone.push_back("set " + set.wanted.name);
    }
    for (const auto* set : port.unwanted_reuse) w.cmds.push_back(layout.delete_set(set->name));
}

// A port with nothing left to run is logged but stays out of the batches. For example, removing a
// port with no chain, jump or sets yields an empty command list and one warning naming what was
// gone.
std::vector<PortCommands> withdrawal_commands(const Comparison& found, Withdrawal how) {
    std::vector<PortCommands> ports;
    for (const auto& port : found.ports) {
        PortWithdrawal w;
        chain_commands(*found.layout, port, how, w);
        set_commands(*found.layout, port, how, w);
        const auto number = port.wanted->plan.port;
        if (!w.gone.empty())
            log::nftables().warn("Port {} was already partly gone: {}", number, fmt::join(w.gone, ", "));
        if (!w.cmds.empty()) ports.push_back({number, std::move(w.cmds), {}});
    }
    return ports;
}

// For failures before any command has run: each port gets the same error, and so does the
// spent-code result, so that an unread table cannot pass for one without spent codes.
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
    // Null stands for an absent table; spent_in() and compare() both take it.
    const TableListing* listed = *table ? &**table : nullptr;
    std::vector<std::uint16_t> listed_ports;
    listed_ports.reserve(plans.size());
    for (const auto& plan : plans) listed_ports.push_back(plan.port);
    // Must be read before the batches run, since they delete the very sets these codes are listed
    // in.
    result.spent = spent_in(listed, listed_ports);
    // Closing or removing in an absent table counts as success: no errors, and an empty list of
    // spent codes.
    if (listed == nullptr && how != Withdrawal::seal) {
        log::nftables().warn("Table inet wicketry is already gone, nothing to withdraw");
        return result;
    }

    const auto ports = withdrawal_commands(compare(listed, plans), how);
    BatchPolicy policy = set_up_policy();
    // Set-up stops at the first failing port; here the other ports are still withdrawn. Within one
    // port a failure still stops the rest, so its sets are not tried after its chain failed.
    policy.across_ports = AfterFailure::go_on;
    auto outcome = run_port_batches(context, ports, policy, {});
    for (auto& failure : outcome.failures) result.errors.push_back({failure.port, std::move(failure.error)});
    return result;
}

}  // namespace wicketry::nft
