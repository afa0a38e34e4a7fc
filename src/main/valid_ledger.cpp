// The codes issued for windows still valid, each with its expiry.
#include "main/valid_ledger.hpp"

#include <algorithm>

namespace wicketry {

void ValidLedger::issued(std::uint16_t port, KnockCode code, std::uint64_t now, std::uint64_t expires) {
    auto& codes = codes_[port];
    std::erase_if(codes, [now](const auto& entry) { return entry.second <= now; });
    // The same code again (a window issued once more) lives as long as its latest issue.
    const auto same = std::ranges::find(codes, code, &std::pair<KnockCode, std::uint64_t>::first);
    if (same != codes.end())
        same->second = std::max(same->second, expires);
    else
        codes.emplace_back(code, expires);
}

std::vector<nft::PortValidCodes> ValidLedger::remaining(std::uint64_t now) const {
    std::vector<nft::PortValidCodes> result;
    for (const auto& [port, codes] : codes_) {
        nft::PortValidCodes valid{port, {}};
        for (const auto& [code, expires] : codes)
            if (expires > now) valid.codes.push_back({code, expires - now});
        if (!valid.codes.empty()) result.push_back(std::move(valid));
    }
    return result;
}

}  // namespace wicketry
