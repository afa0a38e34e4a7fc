#pragma once
// The one comparison of a listing with what the plans want (installation.hpp):
// read once, it says per object whether it is as wanted, missing, different,
// holds foreign content, or is owned by no plan. Set-up, repair, withdrawal,
// the leftovers of an earlier run and `status` all decide from it, so no two
// of them can judge one object differently. No I/O, no logging.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nftables/installation.hpp"
#include "nftables/layout.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::nft {

enum class Found {
    as_wanted,
    missing,
    different,        // declared otherwise (set, base chain), another body, a jump not exactly once
    foreign_content,  // declared as wanted, with something the daemon never puts there
    not_owned,        // no plan owns it
};

struct SetFound {
    WantedSet wanted;
    const ListedSet* listed = nullptr;
    Found found = Found::missing;
    // Set-up keeps a set declared as wanted; a repair only one exactly so.
    bool declared() const { return found == Found::as_wanted || found == Found::foreign_content; }
};

// A port's jump rules as listed, per base chain (in ruleset::base_chains order).
struct JumpFound {
    Found found = Found::missing;
    std::array<std::vector<const ListedRule*>, ruleset::base_chains.size()> rules;
    const std::vector<const ListedRule*>& in(const ruleset::BaseChain& base) const;
    bool anywhere() const;
};

struct PortFound {
    const PortObjects* wanted = nullptr;
    ChainState chain = ChainState::missing;
    JumpFound jump;
    std::vector<SetFound> sets;                    // as wanted.sets
    std::vector<const ListedSet*> unwanted_reuse;  // listed reuse sets the plan does not want
    // What of it is missing or differs, in short words (PortDiscrepancy).
    std::vector<std::string> what;
    const SetFound* set(SetRole role) const;
    bool intact() const { return what.empty(); }
    // The chain as an object: a closed body or any other is not the wanted one.
    Found chain_found() const;
};

struct BaseChainFound {
    const ruleset::BaseChain* chain = nullptr;
    const ListedChain* listed = nullptr;
    Found found = Found::missing;  // not_owned: no plan needs it
};

// Move only: its ports point into `wanted`.
struct Comparison {
    Comparison() = default;
    Comparison(Comparison&&) = default;
    Comparison& operator=(Comparison&&) = default;
    Comparison(const Comparison&) = delete;
    Comparison& operator=(const Comparison&) = delete;

    const Layout* layout = nullptr;       // what recognised the listed objects
    const TableListing* table = nullptr;  // null: the table is missing
    Installation wanted;
    Found table_found = Found::missing;  // different: dormant
    std::array<BaseChainFound, ruleset::base_chains.size()> base_chains;
    std::vector<PortFound> ports;  // in plan order
    // Ports no plan names that own a chain, a set or a jump (an earlier run's).
    std::vector<std::uint16_t> beyond;
    // Base chains other than input that no plan needs and no port beyond jumps from.
    std::vector<std::string_view> unused_base_chains;

    const BaseChainFound& base(const ruleset::BaseChain& chain) const;
    // A repair makes the base chain anew: the ports' jumps in it go with it.
    void renew(const ruleset::BaseChain& chain);
};

// `table` may be null (missing); the comparison points into it.
Comparison compare(const TableListing* table, std::span<const PortPlan> plans,
                   const Layout& layout = per_port_layout());

// What of one port's installation is missing or differs, in short words:
// "table", "table dormant", "input chain" or "prerouting chain" (the port's base
// chain), "jump rule" (none, several, or one in the other base chain), or "chain " / "set "
// and the object's name (ruleset.hpp). Empty when all is as installed.
struct PortDiscrepancy {
    std::uint16_t port = 0;
    std::vector<std::string> what;
    bool intact() const { return what.empty(); }
    bool operator==(const PortDiscrepancy&) const = default;
};

// One entry per plan, in plan order, from compare(). `table` is null when the table is absent.
std::vector<PortDiscrepancy> compare_ports(const TableListing* table, std::span<const PortPlan> plans);

}  // namespace wicketry::nft
