// The window a knock sent now belongs to, allowing for the server's lag.
#include "knock/knock_window.hpp"

namespace wicketry::knock {

std::uint64_t knock_time(std::uint64_t now, std::uint64_t lag) { return now > lag ? now - lag : 0; }

KnockWindow knock_window(const SequenceMac& mac, std::uint64_t period, std::uint64_t now, std::uint64_t lag) {
    const std::uint64_t t = knock_time(now, lag);
    // period - offset rather than (window + 1) * period: no overflow at the top of the range.
    return KnockWindow{t, window_index(t, period), period - window_offset(t, period), mac.sequence_at(t)};
}

}  // namespace wicketry::knock
