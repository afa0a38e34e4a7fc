#pragma once
// The codes the daemon issued for windows still valid, apart from the kernel's
// valid sets: what a repair holds those sets to. A set flushed or made anew
// gets all of them back, the previous window's within its tolerance too, and
// an element that is not among them (a restored snapshot of the ruleset, an
// element added by hand) is taken out.

#include <cstdint>
#include <map>
#include <vector>

#include <wicketry/mac.hpp>

#include "nftables/firewall.hpp"

namespace wicketry {

class ValidLedger {
public:
    // Records `code` as issued for `port` at `now`, valid until `expires`
    // (epoch seconds); the port's codes expired by `now` are forgotten.
    void issued(std::uint16_t port, KnockCode code, std::uint64_t now, std::uint64_t expires);

    // Forgets every code: set-up emptied the valid sets.
    void clear() { codes_.clear(); }

    // The codes still valid at `now`, with the seconds left, by port in port order.
    std::vector<nft::PortValidCodes> remaining(std::uint64_t now) const;

private:
    // Per port: code and expiry, a few windows of a few keys at most.
    std::map<std::uint16_t, std::vector<std::pair<KnockCode, std::uint64_t>>> codes_;
};

}  // namespace wicketry
