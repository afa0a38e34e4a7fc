// The per-port layout: a chain, its sets and a jump for each port, in the ruleset's names and commands.
#include "nftables/layout.hpp"

#include <algorithm>

#include "nftables/commands.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {
namespace {

// Room is exact because set-up creates and replaces reuse sets with the plan's own size, without
// adding to it.
WantedSet reuse_set(ruleset::ReuseSet set) { return {SetRole::reuse, std::move(set.name), set.key, Room::exact}; }

class PerPortLayout final : public Layout {
public:
    std::string_view name() const override { return "per-port"; }

    Installation wanted(std::span<const PortPlan> plans) const override {
        Installation result;
        result.ports.reserve(plans.size());
        for (const auto& plan : plans) result.ports.push_back(port_objects(plan));
        // Walks the ruleset's own list, so the base chains come in that order and once each,
        // however many ports share one: plans for input, prerouting and input give two entries.
        // The test compares addresses, so ruleset::base_chain must hand out the very objects this
        // list points to.
        for (const auto* base : ruleset::base_chains)
            if (std::ranges::any_of(result.ports, [base](const PortObjects& port) { return port.base == base; }))
                result.base_chains.push_back(base);
        return result;
    }

    std::optional<std::uint16_t> owner(std::string_view name) const override { return ruleset::object_port(name); }

    std::optional<std::uint16_t> jump_owner(std::string_view rule) const override {
        return ruleset::jump_rule_port(rule);
    }

    // Takes the port alone, without a plan, so a set can be found for deletion after its plan has
    // stopped wanting it.
    std::vector<WantedSet> possible_reuse_sets(std::uint16_t port) const override {
        std::vector<WantedSet> sets;
        for (auto& set : ruleset::reuse_sets(port)) sets.push_back(reuse_set(std::move(set)));
        return sets;
    }

    std::string add_chain(const PortObjects& port) const override { return commands::add_port_chain(port.plan.port); }
    std::string guarded_body(const PortObjects& port) const override { return commands::body_buffer(port.plan); }
    // Built from the port and verdict alone, with no set passed in. Set-up sends this body before
    // it replaces a set, since no rule may refer to the set at that moment.
    std::string closed_body(const PortObjects& port) const override {
        return commands::closing_buffer(port.plan.port, port.plan.verdict);
    }
    std::string delete_chain(const PortObjects& port) const override {
        return commands::delete_port_chain(port.plan.port);
    }
    // The code sets are declared by the forms they have always been sent in.
    std::string create_set(const WantedSet& set, const SetParameters& declared) const override {
        // A reuse set brings its own key, while the valid and spent sets use the form without one.
        // replace_set makes the same choice; keep the two in step, or a replaced set could be
        // declared differently from a created one.
        return set.role == SetRole::reuse ? commands::create_set(set.name, set.key, declared)
                                          : commands::create_set(set.name, declared);
    }
    std::string replace_set(const WantedSet& set, const SetParameters& declared) const override {
        return set.role == SetRole::reuse ? commands::replace_set(set.name, set.key, declared)
                                          : commands::replace_set(set.name, declared);
    }
    std::string delete_set(std::string_view name) const override { return commands::delete_set(name); }
    // Dereferences port.base, which is null in a default PortObjects, so the port must come from
    // wanted().
    std::string add_jump(const PortObjects& port) const override {
        return commands::add_jump_rule(*port.base, port.plan.port);
    }
    // A rule is deleted by its kernel handle within its chain, so the caller needs a listing that
    // shows handles.
    std::string delete_jump(const ruleset::BaseChain& base, std::uint64_t handle) const override {
        return commands::delete_rule(base.name, handle);
    }

private:
    static PortObjects port_objects(const PortPlan& plan) {
        PortObjects port;
        port.plan = plan;
        port.chain = ruleset::port_chain_name(plan.port);
        port.sets.push_back({SetRole::valid, ruleset::valid_set_name(plan.port), ruleset::set_key, Room::exact});
        // Set-up adds the number of codes it puts into a new spent set to the plan's size: with
        // size 100 and 7 such codes it declares 107. An exact comparison would then find that set
        // wrongly declared.
        port.sets.push_back({SetRole::spent, ruleset::spent_set_name(plan.port), ruleset::set_key, Room::at_least});
        for (auto& set : ruleset::wanted_reuse_sets(plan)) port.sets.push_back(reuse_set(std::move(set)));
        // Points at the ruleset's own base chain and is never owned here; wanted() and needs()
        // rely on its address.
        port.base = &ruleset::base_chain(plan.hook);
        port.jump = ruleset::jump_rule(plan.port);
        return port;
    }
};

}  // namespace

// Compares by address, so pass a pointer taken from ruleset::base_chains or ruleset::base_chain; a
// copy of a base chain is not found.
bool Installation::needs(const ruleset::BaseChain* base) const {
    return std::ranges::find(base_chains, base) != base_chains.end();
}

// Built on the first call and kept until the program ends, so references and the pointers from
// layout_named stay valid meanwhile.
const Layout& per_port_layout() {
    static const PerPortLayout layout;
    return layout;
}

// Compares with the layout's own name(), so the recorded word and the look-up cannot drift apart.
// Callers must check for null.
const Layout* layout_named(std::string_view name) {
    const auto& per_port = per_port_layout();
    return name == per_port.name() ? &per_port : nullptr;
}

}  // namespace wicketry::nft
