#include "main/issued_windows.hpp"

#include <algorithm>

namespace wicketry {

IssuedWindows::Verdict IssuedWindows::check(std::uint16_t port, std::uint64_t t) {
    const auto found = newest_.find(port);
    // The window of t starts before the newest one exactly when t does: a
    // period changed by a reload starts windows elsewhere, but only a clock
    // set back puts t before a window already issued.
    if (found == newest_.end() || t >= found->second) return {true, std::nullopt, held_.erase(port) > 0};
    if (!held_.insert(port).second) return {false, std::nullopt, false};
    return {false, WentBack{std::max(clock_, found->second) - t, found->second}, false};
}

void IssuedWindows::issued(std::uint16_t port, std::uint64_t start) {
    auto [at, added] = newest_.try_emplace(port, start);
    if (!added && at->second >= start) return;
    at->second = start;
    unsaved_ = true;
}

void IssuedWindows::saw(std::uint64_t t) { clock_ = std::max(clock_, t); }

}  // namespace wicketry
