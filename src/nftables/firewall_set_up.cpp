#include "nftables/firewall.hpp"

#include <algorithm>
#include <set>

#include "nftables/commands.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/port_set_up.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {
namespace {

using namespace detail;

// Base chains other than input that no plan needs and that jump for no other
// port: set-up deletes them once the jumps that left them are gone, so that a
// ruleset without a port on them is what it always was.
std::vector<std::string_view> unused_base_chains(const TableListing* table, std::span<const PortPlan> plans) {
    std::vector<std::string_view> unused;
    if (table == nullptr) return unused;
    for (const auto* base : ruleset::base_chains) {
        if (base == &ruleset::input_chain) continue;
        const auto* chain = table->chain(base->name);
        if (chain == nullptr) continue;
        if (needed(base, plans)) continue;
        const auto planned = [&](std::uint16_t port) {
            return std::ranges::any_of(plans, [port](const PortPlan& plan) { return plan.port == port; });
        };
        const auto keeps_it = [&](const ListedRule& rule) {
            const auto port = ruleset::jump_rule_port(rule.text);
            return port && !planned(*port);
        };
        if (std::ranges::none_of(chain->rules, keeps_it)) unused.push_back(base->name);
    }
    return unused;
}

// The ports the listing names by a chain, a set or a jump that no plan names.
std::vector<std::uint16_t> ports_beyond(const TableListing* table, std::span<const PortPlan> plans) {
    std::set<std::uint16_t> found;
    if (table != nullptr) {
        for (const auto& chain : table->chains)
            if (const auto port = ruleset::object_port(chain.name)) found.insert(*port);
        for (const auto& set : table->sets)
            if (const auto port = ruleset::object_port(set.name)) found.insert(*port);
        for (const auto* base : ruleset::base_chains)
            if (const auto* chain = table->chain(base->name))
                for (const auto& rule : chain->rules)
                    if (const auto port = ruleset::jump_rule_port(rule.text)) found.insert(*port);
    }
    for (const auto& plan : plans) found.erase(plan.port);
    return {found.begin(), found.end()};
}

}  // namespace

SetUpOutcome Firewall::set_up(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known,
                              const StopRequest& stop) {
    SetUpOutcome result;
    auto made = contexts_();
    if (!made) {
        result.error = std::move(made.error());
        return result;
    }
    Context& context = **made;

    auto table = read_table(context);
    if (!table) {
        result.error = std::move(table.error());
        return result;
    }
    const TableListing* listed = *table ? &**table : nullptr;
    // Read even without plans: what an earlier run left is found here.
    result.beyond = ports_beyond(listed, plans);
    if (plans.empty()) return result;

    std::vector<PortCommands> ports;
    ports.reserve(plans.size());
    for (const auto& plan : plans) {
        SetUpFacts facts;
        Contents contents;
        contents.known = codes_of(known, plan.port);
        ports.push_back(set_up_commands(listed, plan, Purpose::set_up, contents, facts));
    }
    for (const auto name : unused_base_chains(listed, plans)) {
        ports.back().second.push_back(commands::flush_chain(name));
        ports.back().second.push_back(commands::delete_chain(name));
    }
    auto outcome = run_port_batches(context, ports, set_up_policy(), stop);
    result.interrupted = outcome.interrupted;
    result.ports_done = outcome.ports_done;
    if (!outcome.failures.empty()) {
        // The failing port was handled (partly) too, but it is not set up.
        result.ports_done = outcome.ports_done - 1;
        result.error = std::move(outcome.failures.front().error);
    }
    return result;
}

}  // namespace wicketry::nft
