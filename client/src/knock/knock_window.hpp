#pragma once
// Which window a client knocks for. The server loads a window's code about a
// second after the window starts, so a client that switched to the new code
// at the exact edge would knock too early. It therefore uses the window of
// (now - lag): the previous code stays valid for the server's tolerance T
// after its window ends, so this works whenever T >= lag.

#include <cstdint>

#include <wicketry/mac.hpp>
#include <wicketry/window.hpp>

namespace wicketry::knock {

inline constexpr std::uint64_t default_lag_seconds = default_client_lag;
inline constexpr std::uint64_t default_period_seconds = 30;

struct KnockWindow {
    std::uint64_t knock_time;    // now - lag, never below 0
    std::uint64_t window;        // knock_time / period
    std::uint64_t seconds_left;  // until knock_time reaches the next window
    KnockCode code;
};

std::uint64_t knock_time(std::uint64_t now, std::uint64_t lag);

// period must be at least 1 (the command line guarantees it).
KnockWindow knock_window(const SequenceMac& mac, std::uint64_t period, std::uint64_t now, std::uint64_t lag);

}  // namespace wicketry::knock
