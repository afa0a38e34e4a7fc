// Clock readings turned into epoch seconds and milliseconds: truncation, the
// 128-bit range of milliseconds, and the fatal stop before 1970.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

#include <wicketry/clock.hpp>

#include "mac/clock_reading.hpp"

namespace {

using wicketry::uint128;

// The nanoseconds are cut off, not rounded: 5 s and 999'999'999 ns give 5 seconds and 5'999 ms,
// and 999'999 ns, just short of a millisecond, add nothing.
TEST(Clock, ReadingsAreTruncatedNeverRounded) {
    const struct {
        timespec reading;
        std::uint64_t seconds;
        uint128 millis;
    } cases[] = {
        {{0, 0}, 0, 0},
        {{5, 999'999'999}, 5, 5'999},
        {{1'700'000'000, 250'000'000}, 1'700'000'000, 1'700'000'000'250},
        {{1'700'000'000, 999'999}, 1'700'000'000, 1'700'000'000'000},
        // Beyond 64 bits of milliseconds.
        {{std::numeric_limits<time_t>::max(), 999'000'000},
         9'223'372'036'854'775'807ULL,
         uint128{9'223'372'036'854'775'807ULL} * 1000 + 999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("tv_sec " + std::to_string(c.reading.tv_sec) + ", tv_nsec " + std::to_string(c.reading.tv_nsec));
        EXPECT_EQ(wicketry::detail::seconds_of(c.reading), c.seconds);
        // EXPECT_TRUE prints neither 128-bit operand on failure; the trace above names the reading
        // instead.
        EXPECT_TRUE(wicketry::detail::millis_of(c.reading) == c.millis);
    }
}

// Two readings of system_clock bracket the calls under test, so no exact time is needed. The
// bounds are divided down to whole seconds for epoch_seconds, because its result is truncated too
// and may lie below `before` in milliseconds.
TEST(Clock, FollowsTheSystemClock) {
    using namespace std::chrono;
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto seconds = wicketry::epoch_seconds();
    const auto millis = wicketry::epoch_millis();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

    EXPECT_GE(seconds, static_cast<std::uint64_t>(before / 1000));
    EXPECT_LE(seconds, static_cast<std::uint64_t>(after / 1000));
    EXPECT_TRUE(millis >= static_cast<uint128>(before) && millis <= static_cast<uint128>(after));
}

TEST(ClockDeathTest, ReadingBeforeTheEpochStopsWithStatusOne) {
    // A timespec before the epoch has negative seconds but still counts its nanoseconds forward:
    // -1 s + 0.5 s is half a second before 1970, hence 0.500000000 in the message.
    const timespec half_second_before{-1, 500'000'000};
    EXPECT_EXIT(wicketry::detail::seconds_of(half_second_before), ::testing::ExitedWithCode(1),
                "^Unable to calculate epoch time: the real-time clock reads 0\\.500000000 s before");
    EXPECT_EXIT(wicketry::detail::millis_of({-86'400, 0}), ::testing::ExitedWithCode(1),
                "^Unable to calculate epoch time: the real-time clock reads 86400\\.000000000 s before");
}

}  // namespace
