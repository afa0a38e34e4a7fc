// Window arithmetic: offsets, marks and code lifetimes, including the mark's
// deliberate wrap-around in the first T seconds after the epoch.

#include <gtest/gtest.h>

#include <cstdint>

#include <wicketry/window.hpp>

namespace {

constexpr std::uint64_t max = UINT64_MAX;

struct WindowCase {
    std::uint64_t t, period, tolerance;
    std::uint64_t index, offset, start, mark, lifetime;
};

// clang-format off
constexpr WindowCase cases[] = {
    //  t                   P      T      c                  m      start                 mark                  L
    {1'700'000'015,        30,    10,    56'666'667,        5,     1'700'000'010,        1'700'000'000,        35},
    {1'700'000'010,        30,    10,    56'666'667,        0,     1'700'000'010,        1'700'000'000,        40},
    {1'700'000'009,        30,    10,    56'666'666,        29,    1'699'999'980,        1'699'999'970,        11},
    {1'700'000'035,        30,    10,    56'666'667,        25,    1'700'000'010,        1'700'000'000,        15},
    {1'700'000'010,        30,    0,     56'666'667,        0,     1'700'000'010,        1'700'000'010,        30},
    {1'700'000'015,        30,    45,    56'666'667,        5,     1'700'000'010,        1'699'999'965,        70},
    {35,                   30,    10,    1,                 5,     30,                   20,                   35},
    // t - m < T: the mark wraps around below zero.
    {15,                   30,    10,    0,                 15,    0,                    max - 9,              25},
    {0,                    30,    10,    0,                 0,     0,                    max - 9,              40},
    {0,                    30,    0,     0,                 0,     0,                    0,                    30},
    {max,                  1,     10,    max,               0,     max,                  max - 10,             11},
    {max,                  86'400, 86'400, 213'503'982'334'601, 25'215, max - 25'215, max - 25'215 - 86'400, 147'585},
};
// clang-format on

TEST(Window, QuantitiesOfATime) {
    for (const auto& w : cases) {
        SCOPED_TRACE("t " + std::to_string(w.t) + ", P " + std::to_string(w.period) + ", T " +
                     std::to_string(w.tolerance));
        EXPECT_EQ(wicketry::window_index(w.t, w.period), w.index);
        EXPECT_EQ(wicketry::window_offset(w.t, w.period), w.offset);
        EXPECT_EQ(wicketry::window_start(w.t, w.period), w.start);
        EXPECT_EQ(wicketry::window_mark(w.t, w.period, w.tolerance), w.mark);
        EXPECT_EQ(wicketry::code_lifetime(w.t, w.period, w.tolerance), w.lifetime);
    }
}

// The main loop issues codes when the mark changes, so it must change at each
// window start and nowhere else, wrap-around included; and every code issued
// in a window must lapse at the same moment, T seconds after the window ends.
TEST(Window, MarkChangesExactlyAtWindowStartsAndCodesLapseTogether) {
    const struct {
        std::uint64_t period, tolerance, from;
    } spans[] = {{30, 10, 0}, {30, 45, 0}, {30, 0, 1'700'000'000}, {1, 10, 0}, {7, 3, max - 100}};
    for (const auto& s : spans) {
        SCOPED_TRACE("P " + std::to_string(s.period) + ", T " + std::to_string(s.tolerance));
        for (std::uint64_t t = s.from + 1; t != 0 && t <= s.from + 100; ++t) {
            const bool window_begins = t % s.period == 0;
            EXPECT_EQ(
                wicketry::window_mark(t, s.period, s.tolerance) != wicketry::window_mark(t - 1, s.period, s.tolerance),
                window_begins)
                << "t " << t;
            EXPECT_EQ(t + wicketry::code_lifetime(t, s.period, s.tolerance),
                      wicketry::window_start(t, s.period) + s.period + s.tolerance)
                << "t " << t;
        }
    }
}

static_assert(wicketry::window_mark(1'700'000'015, 30, 10) == 1'700'000'000,
              "window arithmetic works in constant expressions");

TEST(WindowDeathTest, ZeroPeriodStops) {
    EXPECT_DEATH(wicketry::window_index(1'700'000'000, 0), "period of 0");
    EXPECT_DEATH(wicketry::code_lifetime(1'700'000'000, 0, 10), "period of 0");
}

}  // namespace
