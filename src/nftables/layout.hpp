#pragma once
// How port plans become objects in table inet wicketry, how the listed
// objects are recognised as a port's, and the commands that make, change and
// delete them: the one seam between what the daemon wants and the names and
// texts that say it. The per-port layout (a chain, its sets and a jump per
// port, ruleset.hpp, rendered by commands.hpp) is the one in force.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nftables/installation.hpp"
#include "nftables/plan.hpp"

namespace wicketry::nft {

class Layout {
public:
    virtual ~Layout() = default;
    // The word that records the layout in force, so a later layout is told apart from damage.
    virtual std::string_view name() const = 0;
    // What the plans want, in plan order.
    virtual Installation wanted(std::span<const PortPlan> plans) const = 0;
    // The port that owns a listed chain or set of this name; none for others.
    virtual std::optional<std::uint16_t> owner(std::string_view name) const = 0;
    // The port a base-chain rule jumps for; none for a rule that is no jump.
    virtual std::optional<std::uint16_t> jump_owner(std::string_view rule) const = 0;
    // Every reuse set a port may own, wanted or not: withdrawal and set-up
    // look for them also where the plan has none.
    virtual std::vector<WantedSet> possible_reuse_sets(std::uint16_t port) const = 0;

    // The commands that make, change and delete a port's objects, each as
    // set-up, repair and withdrawal send it. What the sets hold is no object:
    // its commands stay with the code that judges the contents.
    virtual std::string add_chain(const PortObjects& port) const = 0;
    virtual std::string guarded_body(const PortObjects& port) const = 0;
    // The chain reduced to the verdict, as while a set is replaced or the port is closed.
    virtual std::string closed_body(const PortObjects& port) const = 0;
    virtual std::string delete_chain(const PortObjects& port) const = 0;
    virtual std::string create_set(const WantedSet& set, const SetParameters& declared) const = 0;
    virtual std::string replace_set(const WantedSet& set, const SetParameters& declared) const = 0;
    virtual std::string delete_set(std::string_view name) const = 0;
    virtual std::string add_jump(const PortObjects& port) const = 0;
    virtual std::string delete_jump(const ruleset::BaseChain& base, std::uint64_t handle) const = 0;
};

// One chain, two sets (four with reuse) and one jump per port: "per-port".
const Layout& per_port_layout();

// The layout of that name; none for a name this build does not know.
const Layout* layout_named(std::string_view name);

}  // namespace wicketry::nft
