// Judging each wanted object against the listing, and finding the ports no plan names.
#include "nftables/comparison.hpp"

#include <algorithm>
#include <bitset>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

namespace wicketry::nft {
namespace {

// Per port, its jump rules in one base chain, in listing order.
using JumpIndex = std::unordered_map<std::uint16_t, std::vector<const ListedRule*>>;

// Holds pointers into the chain's rules, so the listing must outlive the index. A rule that is no
// port's jump is left out here; base_chain_found is what notices it. A null chain gives an empty
// index.
JumpIndex index_jumps(const ListedChain* chain, const Layout& layout) {
    JumpIndex jumps;
    if (chain == nullptr) return jumps;
    for (const auto& rule : chain->rules)
        if (const auto port = layout.jump_owner(rule.text)) jumps[*port].push_back(&rule);
    return jumps;
}

// The declaration is judged before the content, so a chain that is declared otherwise and also
// holds other rules counts as different. A chain listed without a declaration is different too,
// and an empty one declared as wanted passes.
Found base_chain_found(const ListedChain* chain, const ruleset::BaseChain& wanted, const Layout& layout) {
    if (chain == nullptr) return Found::missing;
    if (!chain->declaration || !declared_as(*chain->declaration, wanted)) return Found::different;
    // A jump of any port the layout recognises is accepted, planned or not; ports without a plan
    // are collected by ports_beyond.
    const auto ours = [&](const ListedRule& rule) { return layout.jump_owner(rule.text).has_value(); };
    return std::ranges::all_of(chain->rules, ours) ? Found::as_wanted : Found::foreign_content;
}

// The stricter test comes first: a set that fails it but still passes declared_as differs in
// content only, which set-up tolerates and a repair does not.
Found set_found(const ListedSet* set, const WantedSet& wanted, const SetParameters& sets) {
    if (set == nullptr) return Found::missing;
    if (set->exactly_as(sets, wanted.room, wanted.key)) return Found::as_wanted;
    return set->declared_as(sets, wanted.room, wanted.key) ? Found::foreign_content : Found::different;
}

// Exactly one exact jump, in the port's own base chain and in no other.
Found jump_found(const JumpFound& jump, const PortObjects& port) {
    // With the exact text listed twice in the port's base chain the size is 2 and the result is
    // different; one exact jump there plus one in the other base chain is different as well. Only
    // when no base chain holds a jump of the port is it missing.
    bool exact = true;
    for (std::size_t b = 0; b < ruleset::base_chains.size(); ++b) {
        const auto& rules = jump.rules[b];
        // Base chains are compared by address, so port.base has to be one of the objects
        // ruleset::base_chains points to, not a copy.
        if (ruleset::base_chains[b] == port.base)
            exact = exact && rules.size() == 1 && rules.front()->text == port.jump;
        else
            exact = exact && rules.empty();
    }
    if (exact) return Found::as_wanted;
    return jump.anywhere() ? Found::different : Found::missing;
}

// Reads the verdicts already stored in both arguments, so it has to run after the base chains and
// the port's jump, chain and sets are judged. Unwanted reuse sets add no word, so intact() does
// not tell of them.
std::vector<std::string> words(const Comparison& all, const PortFound& port) {
    // Without a table everything else is missing too, so one word stands for all of it.
    if (all.table == nullptr) return {"table"};
    std::vector<std::string> what;
    if (all.table_found == Found::different) what.emplace_back("table dormant");
    const auto& base = *port.wanted->base;
    // Foreign content counts here too, so one stray rule in a base chain marks every port that
    // uses that chain.
    if (all.base(base).found != Found::as_wanted) what.push_back(fmt::format("{} chain", base.name));
    if (port.jump.found != Found::as_wanted) what.emplace_back("jump rule");
    if (port.chain_found() != Found::as_wanted) what.push_back("chain " + port.wanted->chain);
    for (const auto& set : port.sets)
        if (set.found != Found::as_wanted) what.push_back("set " + set.wanted.name);
    return what;
}

// Keeps the address of `wanted`, which must therefore be the element stored in the comparison and
// not a temporary.
PortFound port_found(const Comparison& all, const PortObjects& wanted, std::span<const JumpIndex> jumps,
                     const Layout& layout) {
    PortFound port;
    port.wanted = &wanted;
    const auto* table = all.table;
    const auto& plan = wanted.plan;
    const auto listed = [&](const std::string& name) { return table != nullptr ? table->set(name) : nullptr; };
    for (std::size_t b = 0; b < jumps.size(); ++b)
        if (const auto found = jumps[b].find(plan.port); found != jumps[b].end()) port.jump.rules[b] = found->second;
    port.jump.found = jump_found(port.jump, wanted);
    if (table != nullptr) port.chain = port_chain_state(*table, plan);
    for (const auto& set : wanted.sets) {
        const auto* found = listed(set.name);
        port.sets.push_back({set, found, set_found(found, set, plan.sets)});
    }
    // Looks up each reuse set name the port could have and keeps those that are listed but not
    // among the wanted sets.
    for (const auto& set : layout.possible_reuse_sets(plan.port)) {
        const auto is = [&](const WantedSet& w) { return w.name == set.name; };
        if (std::ranges::none_of(wanted.sets, is))
            if (const auto* found = listed(set.name)) port.unwanted_reuse.push_back(found);
    }
    port.what = words(all, port);
    return port;
}

// The ports that own a listed chain, set or jump and that no plan names.
std::vector<std::uint16_t> ports_beyond(const TableListing& table, std::span<const JumpIndex> jumps,
                                        const std::bitset<65536>& planned, const Layout& layout) {
    // An ordered set, so a port owning a chain, two sets and a jump is reported once, and the
    // result ascends by port number.
    std::set<std::uint16_t> found;
    for (const auto& chain : table.chains)
        if (const auto port = layout.owner(chain.name)) found.insert(*port);
    for (const auto& set : table.sets)
        if (const auto port = layout.owner(set.name)) found.insert(*port);
    for (const auto& index : jumps)
        for (const auto& [port, rules] : index) found.insert(port);
    std::erase_if(found, [&](std::uint16_t port) { return planned.test(port); });
    return {found.begin(), found.end()};
}

}  // namespace

// Finds the index by address. A BaseChain that is not in ruleset::base_chains would give an index
// past the end of the array.
const std::vector<const ListedRule*>& JumpFound::in(const ruleset::BaseChain& base) const {
    const auto at = std::ranges::find(ruleset::base_chains, &base) - ruleset::base_chains.begin();
    return rules[static_cast<std::size_t>(at)];
}

bool JumpFound::anywhere() const {
    return std::ranges::any_of(rules, [](const auto& list) { return !list.empty(); });
}

// Null when the plan wants no set of that role. The pointer goes into `sets` and lasts only while
// that vector is unchanged.
const SetFound* PortFound::set(SetRole role) const {
    const auto found = std::ranges::find(sets, role, [](const SetFound& s) { return s.wanted.role; });
    return found == sets.end() ? nullptr : &*found;
}

Found PortFound::chain_found() const {
    if (chain == ChainState::missing) return Found::missing;
    return chain == ChainState::normal ? Found::as_wanted : Found::different;
}

// Dereferences the search result unchecked: compare must have filled in the entries, and `chain`
// must be one of the ruleset's own objects.
const BaseChainFound& Comparison::base(const ruleset::BaseChain& chain) const {
    return *std::ranges::find(base_chains, &chain, &BaseChainFound::chain);
}

// Clears only the listed rules. The verdicts in jump.found and the words in `what` stay as compare
// left them.
void Comparison::renew(const ruleset::BaseChain& chain) {
    const auto at =
        static_cast<std::size_t>(std::ranges::find(ruleset::base_chains, &chain) - ruleset::base_chains.begin());
    for (auto& port : ports) port.jump.rules[at].clear();
}

// Works in a fixed order: the wanted installation, then the base chains with their jump indexes,
// then the ports, whose words read the base chains' verdicts. `layout` and `table` are kept as
// pointers and must outlive the result.
Comparison compare(const TableListing* table, std::span<const PortPlan> plans, const Layout& layout) {
    Comparison all;
    all.layout = &layout;
    all.table = table;
    all.wanted = layout.wanted(plans);
    if (table != nullptr) all.table_found = table->dormant() ? Found::different : Found::as_wanted;
    std::array<JumpIndex, ruleset::base_chains.size()> jumps;
    std::bitset<65536> planned;
    for (const auto& plan : plans) planned.set(plan.port);
    for (std::size_t b = 0; b < ruleset::base_chains.size(); ++b) {
        const auto& base = *ruleset::base_chains[b];
        auto& found = all.base_chains[b];
        found.chain = &base;
        found.listed = table != nullptr ? table->chain(base.name) : nullptr;
        found.found = base_chain_found(found.listed, base, layout);
        // Indexed before the loop can skip on, since jumps in an unneeded chain still decide
        // whether a port's jump is exact and which ports lie beyond the plans.
        jumps[b] = index_jumps(found.listed, layout);
        // Set-up makes input whatever the plans want.
        if (found.listed == nullptr || all.wanted.needs(&base) || &base == &ruleset::input_chain) continue;
        // Replaces the verdict just computed, but only for a listed chain; one that is absent
        // stays missing.
        found.found = Found::not_owned;
        // Kept while a port beyond the plans still jumps from it.
        const auto beyond = [&](const auto& entry) { return !planned.test(entry.first); };
        // If only planned port 7000 still jumps from the chain, it is listed as unused; a jump of
        // unplanned port 7001 keeps it off the list.
        if (std::ranges::none_of(jumps[b], beyond)) all.unused_base_chains.push_back(base.name);
    }
    all.ports.reserve(all.wanted.ports.size());
    for (const auto& wanted : all.wanted.ports) all.ports.push_back(port_found(all, wanted, jumps, layout));
    if (table != nullptr) all.beyond = ports_beyond(*table, jumps, planned, layout);
    return all;
}

// Copies the words out, so unlike a Comparison the result does not depend on the listing
// afterwards.
std::vector<PortDiscrepancy> compare_ports(const TableListing* table, std::span<const PortPlan> plans) {
    const auto all = compare(table, plans);
    std::vector<PortDiscrepancy> result;
    result.reserve(all.ports.size());
    for (const auto& port : all.ports) result.push_back({port.wanted->plan.port, port.what});
    return result;
}

}  // namespace wicketry::nft
