#pragma once
// How port plans become objects in table inet wicketry, and how the listed
// objects are recognised as a port's: the one seam between what the daemon
// wants and the names and texts that say it. The per-port layout (a chain,
// its sets and a jump per port, ruleset.hpp) is the one in force; the
// commands that make its objects are rendered by commands.hpp from the same
// description.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "nftables/installation.hpp"
#include "nftables/plan.hpp"

namespace wicketry::nft {

class Layout {
public:
    virtual ~Layout() = default;
    // What the plans want, in plan order.
    virtual Installation wanted(std::span<const PortPlan> plans) const = 0;
    // The port that owns a listed chain or set of this name; none for others.
    virtual std::optional<std::uint16_t> owner(std::string_view name) const = 0;
    // The port a base-chain rule jumps for; none for a rule that is no jump.
    virtual std::optional<std::uint16_t> jump_owner(std::string_view rule) const = 0;
    // Every reuse set a port may own, wanted or not: withdrawal and set-up
    // look for them also where the plan has none.
    virtual std::vector<WantedSet> possible_reuse_sets(std::uint16_t port) const = 0;
};

// One chain, two sets (four with reuse) and one jump per port.
const Layout& per_port_layout();

}  // namespace wicketry::nft
