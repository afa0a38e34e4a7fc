// The daemon's own record of spent codes, each with its expiry.
#include "main/spent_ledger.hpp"

namespace wicketry {

bool SpentLedger::learn(std::uint16_t port, KnockCode code, std::uint64_t expires) {
    auto [at, added] = expiry_.try_emplace({port, code}, expires);
    if (!added && at->second >= expires) return false;
    at->second = expires;
    return true;
}

std::vector<SavedCode> SpentLedger::learn(std::span<const SavedCode> codes) {
    std::vector<SavedCode> news;
    for (const auto& code : codes)
        if (learn(code.port, code.code, code.expires)) news.push_back(code);
    return news;
}

void SpentLedger::forget_expired(std::uint64_t now) {
    // The file drops them when it is read; no need to write it for this.
    std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
}

std::vector<nft::PortSpentCodes> SpentLedger::remaining(std::uint64_t now) const {
    std::vector<nft::PortSpentCodes> result;
    for (const auto& [key, expires] : expiry_) {
        if (expires <= now) continue;
        if (result.empty() || result.back().port != key.first) result.push_back({key.first, {}});
        result.back().codes.push_back({key.second, expires - now});
    }
    return result;
}

std::vector<SavedCode> SpentLedger::saved() const {
    std::vector<SavedCode> result;
    result.reserve(expiry_.size());
    for (const auto& [key, expires] : expiry_) result.push_back({key.first, key.second, expires});
    return result;
}

}  // namespace wicketry
