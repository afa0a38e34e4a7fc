// The newest window issued per port, and the verdict on a clock that went back.
#include "main/issued_windows.hpp"

#include <algorithm>

namespace wicketry {

IssuedWindows::Verdict IssuedWindows::check(std::uint16_t port, std::uint64_t t, std::uint64_t period) {
    const auto found = newest_.find(port);
    if (found == newest_.end()) return {};
    const auto end = found->second + period;
    if (held_.contains(port)) {
        if (t < end) return {false, std::nullopt, false};
        held_.erase(port);
        return {true, std::nullopt, true};
    }
    // The window of t starts before the newest one exactly when t does: a
    // period changed by a reload starts windows elsewhere, but only a clock
    // set back puts t before a window already issued.
    if (t >= found->second) return {};
    held_.insert(port);
    return {false, WentBack{std::max(clock_, found->second) - t, end}, false};
}

void IssuedWindows::issued(std::uint16_t port, std::uint64_t start) {
    auto [at, added] = newest_.try_emplace(port, start);
    if (!added && at->second >= start) return;
    at->second = start;
    unsaved_ = true;
}

void IssuedWindows::saw(std::uint64_t t) { clock_ = std::max(clock_, t); }

}  // namespace wicketry
