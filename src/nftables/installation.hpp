#pragma once
// What a set of port plans wants in the kernel, as objects: the table, the
// base chains, and per port its chain, its sets and its jump, each with its
// owner and the rule by which it changes. The names, declarations and rules
// themselves come from the layout (layout.hpp), which spells them through
// the ruleset description (ruleset.hpp).
//
// Lifecycle, the same for every operation:
// - the table and the base chains a plan needs are made when missing and
//   kept; a base chain declared otherwise is made anew, rules in it that are
//   no port's jump leave it; a base chain other than input that no plan needs
//   and no port outside the plans jumps from is deleted at set-up;
// - a port chain is made when missing and gets its body (guarded, or the
//   verdict alone while its port is closed);
// - a set declared the same is kept: the valid set emptied at set-up, the
//   others left with what they hold; one declared otherwise is replaced while
//   its port is closed, carrying the unexpired spent codes (spent set) or
//   pairs (reuse sets) over; a reuse set the plan no longer wants is deleted;
// - a port's jump lives in its own base chain only, exactly once;
// - whatever a port owns is deleted when it is withdrawn (closed or sealed:
//   its sets; removed: also its jumps and chain), and objects of ports no
//   plan names are reported as left by an earlier run.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nftables/plan.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {

// How a listed set's size must compare with the wanted one. A spent-code set
// may be larger: it was sized for the spent codes carried into it besides
// what its own keys need, and more room never admits anything.
enum class Room { exact, at_least };

// The part a set plays for its port, which decides its lifecycle.
enum class SetRole { valid, spent, reuse };

struct WantedSet {
    SetRole role = SetRole::valid;
    std::string name;
    std::string_view key;  // after `typeof`
    Room room = Room::exact;
    // Emptied by set-up when kept: codes of an earlier run are stale.
    bool emptied() const { return role == SetRole::valid; }
    // Replaced with its unexpired elements carried over.
    bool carries() const { return role != SetRole::valid; }
};

// What one plan wants: its chain with its body, its sets, its jump.
struct PortObjects {
    PortPlan plan;
    std::string chain;
    std::vector<WantedSet> sets;               // valid, spent, then the reuse sets the plan wants
    const ruleset::BaseChain* base = nullptr;  // where its jump lives
    std::string jump;                          // the jump rule, as sent and listed
};

// What a set of plans wants, in plan order; the table owns the base chains.
struct Installation {
    std::vector<const ruleset::BaseChain*> base_chains;  // those some plan jumps from
    std::vector<PortObjects> ports;

    bool needs(const ruleset::BaseChain* base) const;
};

}  // namespace wicketry::nft
