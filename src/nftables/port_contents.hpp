#pragma once
// What one port's sets should hold, as far as the daemon knows it, and the
// commands that make kept sets hold it. Internal to src/nftables.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nftables/commands.hpp"
#include "nftables/firewall.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::nft::detail {

struct SetUpFacts {
    bool valid_set_new = false;   // created or replaced: it holds no codes
    std::size_t foreign = 0;      // elements taken out, as nobody issued or spent them
    bool valid_restored = false;  // issued codes a kept valid set had lost, put back
};

// What the daemon knows one port's sets should hold, each code with its
// seconds left. Unjudged, the sets' contents are left as they are.
struct Contents {
    std::span<const SpentCode> known;          // spent, as given
    bool judged = false;                       // the daemon said what it issued
    std::map<KnockCode, std::uint64_t> valid;  // issued for windows still valid
    std::map<KnockCode, std::uint64_t> spent;  // the same as `known`, for look-ups

    // A valid code in a spent or reuse set may have been spent a moment ago,
    // ahead of the event that tells the daemon so: it is no stranger there.
    bool allowed(KnockCode code) const { return valid.contains(code) || spent.contains(code); }
};

Contents contents_of(const PortPlan& plan, std::span<const PortSpentCodes> known,
                     std::optional<std::span<const PortValidCodes>> issued);

// Seconds a listed element may outlive what the daemon knows of it: the
// daemon counts from the second of its pass, the kernel from the moment the
// element went in, and the listing rounds.
inline constexpr std::uint64_t life_slack = 2;

bool outlives(const ListedElement& element, std::uint64_t left);

// The unexpired entries of a reuse set, longest-lived first, at most `limit`.
std::vector<commands::TimedReuse> carried_reuse(const ListedSet& set, std::uint64_t limit);

// A wanted reuse set and its listing (null: absent, or not to be judged).
using ListedReuse = std::pair<ruleset::ReuseSet, const ListedSet*>;

// Makes kept sets hold what the daemon knows (null: the set is new, or not
// wanted). A new valid set gets every issued code; a kept one loses what
// nobody issued or what would outlive its code, and gets back what it lacks.
// Spent and reuse sets lose elements of codes neither issued nor spent, and
// reuse pairs that would outlive their spent code.
void mend_contents(const PortPlan& plan, const Contents& c, const ListedSet* valid, const ListedSet* spent,
                   std::span<const ListedReuse> reuse, std::vector<std::string>& out, SetUpFacts& facts);

}  // namespace wicketry::nft::detail
