#pragma once
// What the daemon knows to be spent, apart from the kernel's sets: the codes
// kept from the last run and each code learned from the nflog group as the
// packet path spends it. A flushed ruleset, a deleted table or set, or a set
// replaced by a reload loses the kernel's copy; repair and set-up put these
// back, and the state file keeps them across a kill or a power loss.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <wicketry/mac.hpp>

#include "main/spent_codes_file.hpp"
#include "nftables/firewall.hpp"

namespace wicketry {

class SpentLedger {
public:
    // Records `code` of `port` as refused until `expires` (epoch seconds);
    // of two expiries of one code the later counts. True when that is news
    // (a new code or a later expiry), which the state file must hear of.
    bool learn(std::uint16_t port, KnockCode code, std::uint64_t expires);
    // The news among `codes`.
    std::vector<SavedCode> learn(std::span<const SavedCode> codes);

    // Forgets the codes that expired by `now`.
    void forget_expired(std::uint64_t now);

    // The codes still refused at `now`, with the seconds left, by port.
    std::vector<nft::PortSpentCodes> remaining(std::uint64_t now) const;

    // Every code, for the state file.
    std::vector<SavedCode> saved() const;

    std::size_t size() const { return expiry_.size(); }

private:
    std::map<std::pair<std::uint16_t, KnockCode>, std::uint64_t> expiry_;
};

}  // namespace wicketry
