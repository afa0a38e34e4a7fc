// One port's set-up (or repair) commands: which sets stay, which are made anew, and its two transactions.
#include "nftables/port_set_up.hpp"

#include <algorithm>
#include <limits>

#include "nftables/commands.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/set_sizing.hpp"

namespace wicketry::nft::detail {
namespace {

// One port's sets as listed, and which of them set-up replaces.
struct PortSets {
    const Layout* layout = nullptr;
    const PortObjects* objects = nullptr;
    const WantedSet* valid_set = nullptr;
    const WantedSet* spent_set = nullptr;
    const ListedSet* valid = nullptr;
    const ListedSet* spent = nullptr;
    // The reuse sets the plan wants (null: to create), and whether each is replaced.
    struct Reuse {
        ruleset::ReuseSet wanted;
        const ListedSet* listed;
        bool replace;
        const WantedSet* set;
    };
    std::vector<Reuse> reuse;
    bool replace_valid = false;
    bool replace_spent = false;
    bool replace_reuse = false;
    bool new_spent() const { return spent == nullptr || replace_spent; }
};

// Set-up keeps a set declared as wanted; a repair only one exactly so.
bool kept(const SetFound& set, Purpose purpose) {
    return purpose == Purpose::repair ? set.found == Found::as_wanted : set.declared();
}

PortSets port_sets(const Layout& layout, const PortFound& port, Purpose purpose) {
    PortSets s;
    s.layout = &layout;
    s.objects = port.wanted;
    for (const auto& set : port.sets) {
        const bool replace = set.listed != nullptr && !kept(set, purpose);
        switch (set.wanted.role) {
            case SetRole::valid:
                s.valid_set = &set.wanted;
                s.valid = set.listed;
                s.replace_valid = replace;
                break;
            case SetRole::spent:
                s.spent_set = &set.wanted;
                s.spent = set.listed;
                s.replace_spent = replace;
                break;
            case SetRole::reuse:
                s.replace_reuse = s.replace_reuse || replace;
                s.reuse.push_back({{set.wanted.name, set.wanted.key}, set.listed, replace, &set.wanted});
                break;
        }
    }
    return s;
}

// A code spent before stays refused in a new set for the rest of its
// life; one a kept set lost is put back.
std::vector<TimedCode> spent_to_add(const PortSets& s, const PortPlan& plan, const Contents& c, SetUpFacts& facts) {
    const auto held = listed_spent(s.spent);
    std::vector<TimedCode> codes;
    if (s.new_spent())
        for (const auto& [code, left] : held) {
            if (c.judged && !c.allowed(code)) {
                ++facts.foreign;
                continue;
            }
            codes.emplace_back(code, left);
        }
    for (const auto& code : c.known)
        if (code.remaining > 0 && !held.contains(code.seq))
            codes.emplace_back(code.seq, std::min(code.remaining, plan.sets.timeout));
    return codes;
}

// The reuse sets declared otherwise, made anew with the pairs they may keep.
void replace_reuse(const PortSets& s, const PortPlan& plan, const Contents& c, std::vector<std::string>& cmds,
                   SetUpFacts& facts) {
    const auto& p = plan.sets;
    for (const auto& [wanted, listed, replace, set] : s.reuse) {
        if (!replace) continue;
        cmds.push_back(s.layout->replace_set(*set, p));
        // Admitted again for as long as the code stays spent, no longer.
        auto carried = carried_reuse(*listed, p.size);
        if (c.judged)
            facts.foreign += std::erase_if(carried, [&](const commands::TimedReuse& entry) {
                const auto learned = c.spent.find(entry.seq);
                return learned != c.spent.end() ? entry.timeout > learned->second + life_slack
                                                : !c.valid.contains(entry.seq);
            });
        if (!carried.empty()) cmds.push_back(commands::add_reuse_elements(wanted.name, carried));
    }
}

// The commands of the port's first transaction: its chain and sets.
std::vector<std::string> set_commands(const PortSets& s, const PortPlan& plan, const Contents& c, SetUpFacts& facts) {
    const auto port = plan.port;
    const auto& p = plan.sets;
    const auto spent_codes = spent_to_add(s, plan, c, facts);
    // Each carried code counts against the set's size until the kernel's
    // garbage collector removes it, after it expired: the new set has room for
    // all of them besides what its own keys need.
    auto spent_sets = p;
    spent_sets.size =
        std::min<std::uint64_t>(detail::add_sat(p.size, spent_codes.size()), std::numeric_limits<std::uint32_t>::max());

    const auto& layout = *s.layout;
    std::vector<std::string> cmds = {commands::add_table(), layout.add_chain(*s.objects)};
    if (s.valid == nullptr) cmds.push_back(layout.create_set(*s.valid_set, p));
    if (s.spent == nullptr) cmds.push_back(layout.create_set(*s.spent_set, spent_sets));
    for (const auto& [wanted, listed, replace, set] : s.reuse)
        if (listed == nullptr) cmds.push_back(layout.create_set(*set, p));
    // No rule may refer to a set while it is replaced; in one transaction the
    // port is never seen open.
    if (s.replace_valid || s.replace_spent || s.replace_reuse) cmds.push_back(layout.closed_body(*s.objects));
    if (s.replace_valid) cmds.push_back(layout.replace_set(*s.valid_set, p));
    if (s.replace_spent) cmds.push_back(layout.replace_set(*s.spent_set, spent_sets));
    if (!spent_codes.empty()) cmds.push_back(commands::add_spent_elements(port, spent_codes));
    replace_reuse(s, plan, c, cmds, facts);
    return cmds;
}

// The commands of the port's second transaction: body, reuse sets it no
// longer names, jump.
std::vector<std::string> rule_commands(const Layout& layout, const PortFound& port) {
    std::vector<std::string> rules;
    rules.push_back(layout.guarded_body(*port.wanted));
    // Reuse turned off: the new body no longer names these sets.
    for (const auto* set : port.unwanted_reuse) rules.push_back(layout.delete_set(set->name));
    const auto& base = *port.wanted->base;
    if (port.jump.in(base).empty()) rules.push_back(layout.add_jump(*port.wanted));
    // A port that changed base chains leaves the other in the same
    // transaction that jumps to it from its own: it is never unguarded.
    for (std::size_t b = 0; b < ruleset::base_chains.size(); ++b) {
        if (ruleset::base_chains[b] == &base) continue;
        for (const auto* rule : port.jump.rules[b])
            if (rule->handle) rules.push_back(layout.delete_jump(*ruleset::base_chains[b], *rule->handle));
    }
    return rules;
}

}  // namespace

PortCommands set_up_commands(const Layout& layout, const PortFound& port, Purpose purpose, const Contents& c,
                             SetUpFacts& facts) {
    const auto& plan = port.wanted->plan;
    const auto s = port_sets(layout, port, purpose);
    auto cmds = set_commands(s, plan, c, facts);
    if (purpose == Purpose::repair) {
        // What is kept is mended; what is new holds nothing yet.
        std::vector<ListedReuse> kept_reuse;
        for (const auto& [wanted, listed, replace, set] : s.reuse)
            kept_reuse.emplace_back(wanted, replace ? nullptr : listed);
        mend_contents(plan, c, s.replace_valid ? nullptr : s.valid, s.new_spent() ? nullptr : s.spent, kept_reuse, cmds,
                      facts);
    }
    // Codes of an earlier run are stale; the main loop loads the current ones.
    // A set made in this transaction is empty already, and every flush costs
    // the kernel a walk over all of the table's sets.
    if (purpose == Purpose::set_up && s.valid != nullptr && !s.replace_valid)
        cmds.push_back(commands::flush_set(ruleset::valid_set_name(plan.port)));
    // Created here, so that chains are listed in the order they always were.
    add_base_chains(plan, cmds);
    facts.valid_set_new = s.valid == nullptr || s.replace_valid;
    return {plan.port, std::move(cmds), rule_commands(layout, port)};
}

}  // namespace wicketry::nft::detail
