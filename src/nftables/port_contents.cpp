// What one port's sets should hold, and the commands that bring kept sets to it.
#include "nftables/port_contents.hpp"

#include <algorithm>
#include <set>

#include "nftables/firewall_shared.hpp"

namespace wicketry::nft::detail {

Contents contents_of(const PortPlan& plan, std::span<const PortSpentCodes> known,
                     std::optional<std::span<const PortValidCodes>> issued) {
    Contents c;
    // A span, not a copy: the codes passed in must outlive the returned Contents.
    c.known = codes_of(known, plan.port);
    // An absent list leaves the contents unjudged, and mend_contents then does nothing. A list
    // that is present but has no live code for this port is judged, so a kept valid set loses all
    // its unexpired codes.
    if (!issued) return c;
    c.judged = true;
    // No code lives longer than its set's timeout, whatever the clock did.
    for (const auto& code : codes_of(*issued, plan.port))
        if (code.remaining > 0) c.valid[code.seq] = std::min(code.remaining, plan.sets.timeout);
    for (const auto& code : c.known)
        if (code.remaining > 0) c.spent[code.seq] = std::min(code.remaining, plan.sets.timeout);
    return c;
}

bool outlives(const ListedElement& element, std::uint64_t left) {
    // An element without an expiry outlives any code. With 30 seconds left, a listed 32 is still
    // accepted and 33 is not.
    return !element.expires || *element.expires > left + life_slack;
}

std::vector<commands::TimedReuse> carried_reuse(const ListedSet& set, std::uint64_t limit) {
    std::vector<commands::TimedReuse> entries;
    for (const auto& element : set.elements)
        if (element.source && element.expires && *element.expires > 0)
            entries.push_back({*element.source, element.value, *element.expires});
    // Sorted before the cut so that the pairs dropped are those closest to expiring: with a limit
    // of 2, lives of 50, 10 and 90 leave 90 and 50.
    std::ranges::stable_sort(entries, std::ranges::greater{}, &commands::TimedReuse::timeout);
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

void mend_contents(const PortPlan& plan, const Contents& c, const ListedSet* valid, const ListedSet* spent,
                   std::span<const ListedReuse> reuse, std::vector<std::string>& out, SetUpFacts& facts) {
    if (!c.judged) return;
    const auto port = plan.port;
    std::vector<KnockCode> gone;
    std::set<KnockCode> held;
    if (valid != nullptr)
        for (const auto& element : valid->elements) {
            // Neither held nor gone: if the code is still issued, it counts as missing and is
            // added back below.
            if (element.expires && *element.expires == 0) continue;  // expired, for the collector
            // With 30 seconds left for an issued code, an element listed with 31 is held. One
            // listed with 40 goes into `gone`, and also into `back` with 30.
            const auto issued = c.valid.find(element.value);
            if (issued != c.valid.end() && !outlives(element, issued->second))
                held.insert(element.value);
            else
                gone.push_back(element.value);
        }
    // With no kept valid set nothing is held, so every issued code is added, and valid_restored
    // stays as it was.
    std::vector<TimedCode> back;
    for (const auto& [code, left] : c.valid)
        if (!held.contains(code)) {
            back.emplace_back(code, left);
            // A code deleted for its life goes back with its own: it was there.
            if (valid != nullptr && std::ranges::find(gone, code) == gone.end()) facts.valid_restored = true;
        }
    facts.foreign += gone.size();
    // The deletion must come before the addition, because a code with too long a life is in both
    // lists; the other way round it would end up missing.
    if (!gone.empty()) out.push_back(commands::delete_elements(ruleset::valid_set_name(port), gone));
    if (!back.empty()) out.push_back(commands::add_valid_elements(port, back));

    // Only membership is judged here, not remaining life. Spent codes that a kept set lacks are
    // added by set_commands in port_set_up.cpp, not here.
    if (spent != nullptr) {
        std::vector<KnockCode> strangers;
        for (const auto& element : spent->elements)
            if (!(element.expires && *element.expires == 0) && !c.allowed(element.value))
                strangers.push_back(element.value);
        facts.foreign += strangers.size();
        if (!strangers.empty()) out.push_back(commands::delete_elements(ruleset::spent_set_name(port), strangers));
    }
    for (const auto& [wanted, listed] : reuse) {
        if (listed == nullptr) continue;
        std::vector<std::pair<std::string, KnockCode>> strangers;
        for (const auto& element : listed->elements) {
            if (!element.source || (element.expires && *element.expires == 0)) continue;
            // A code known as spent limits the life of its pair: with 20 seconds left, a pair
            // listed with 22 stays and one with 23 goes. A code that is only issued keeps its pair
            // whatever its life, and a code that is neither loses it.
            const auto learned = c.spent.find(element.value);
            const bool stranger =
                learned != c.spent.end() ? outlives(element, learned->second) : !c.valid.contains(element.value);
            if (stranger) strangers.emplace_back(*element.source, element.value);
        }
        facts.foreign += strangers.size();
        if (!strangers.empty()) out.push_back(commands::delete_reuse_elements(wanted.name, strangers));
    }
}

}  // namespace wicketry::nft::detail
