// A port's two sets as the daemon declares them, from its key count, period and tolerance.
#include <gtest/gtest.h>

#include "nftables/set_sizing.hpp"

namespace wicketry::nft {
namespace {

TEST(SetSizing, SizeTimeoutAndGcInterval) {
    struct Case {
        std::uint64_t period, tolerance, keys, timeout, gc_interval, size;
    };
    // Timeout P + 2T, gc every 2 × timeout; S = 2 × max(n, 1) × (7 + ⌈11T/P⌉): never 0, growing with T/P.
    const Case cases[] = {{30, 10, 1, 50, 100, 22},  {30, 10, 2, 50, 100, 44},
                          {30, 45, 1, 120, 240, 48}, {30, 45, 2, 120, 240, 96},
                          {30, 10, 0, 50, 100, 22},  {1, 3, 3, 7, 14, 240},
                          {5, 20, 3, 45, 90, 306},   {1, 86400, 3, 172801, 345602, 6 * 950407}};
    for (const auto& c : cases)
        EXPECT_EQ(set_parameters(c.keys, c.period, c.tolerance), (SetParameters{c.size, c.timeout, c.gc_interval}))
            << "P=" << c.period << " T=" << c.tolerance << " keys=" << c.keys;
}

}  // namespace
}  // namespace wicketry::nft
