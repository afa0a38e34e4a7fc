// A few log lines a second per port and outcome, and a count of the rest.
#include <gtest/gtest.h>

#include <chrono>

#include "knocklog/limiter.hpp"

namespace wicketry::knocklog {
namespace {

using namespace std::chrono_literals;
using nft::KnockOutcome;
using LeftOut = LogLimiter::LeftOut;

const LogLimiter::Clock::time_point start{};

// How many of `count` events spread evenly over `span` may take a line.
int allowed(LogLimiter& limiter, int count, std::chrono::milliseconds span, std::uint16_t port = 22,
            KnockOutcome outcome = KnockOutcome::replayed, LogLimiter::Clock::time_point from = start) {
    int lines = 0;
    for (int i = 0; i < count; ++i) lines += limiter.allow(port, outcome, from + span * i / count);
    return lines;
}

TEST(LogLimiter, AFloodTakesTheBurstThenTheRateAndTheRestIsCountedOnce) {
    LogLimiter limiter(5, 10, 10s);
    // 54 000 events in ten seconds: 10 at once, then 5 a second.
    const int lines = allowed(limiter, 54'000, 10s);
    EXPECT_GE(lines, 10 + 5 * 10 - 1);
    EXPECT_LE(lines, 10 + 5 * 10);
    // Told an interval after the first event left out (the eleventh, 2 ms in).
    EXPECT_EQ(limiter.due(start + 10s), std::vector<LeftOut>());
    const std::vector<LeftOut> told{{22, KnockOutcome::replayed, static_cast<std::uint64_t>(54'000 - lines)}};
    EXPECT_EQ(limiter.due(start + 10s + 2ms), told);
    EXPECT_EQ(limiter.due(start + 30s), std::vector<LeftOut>());
}

TEST(LogLimiter, EachPortAndOutcomeHasItsOwnAllowance) {
    LogLimiter limiter(5, 10, 10s);
    EXPECT_EQ(allowed(limiter, 100, 0ms, 22, KnockOutcome::replayed), 10);
    EXPECT_EQ(allowed(limiter, 100, 0ms, 22, KnockOutcome::refused), 10);
    EXPECT_EQ(allowed(limiter, 100, 0ms, 443, KnockOutcome::replayed), 10);
    // An admission on a flooded port is still logged at once.
    EXPECT_TRUE(limiter.allow(22, KnockOutcome::admitted, start));
    EXPECT_EQ(limiter.due(start + 10s), (std::vector<LeftOut>{{22, KnockOutcome::replayed, 90},
                                                              {22, KnockOutcome::refused, 90},
                                                              {443, KnockOutcome::replayed, 90}}));
}

TEST(LogLimiter, EventsAtTheRateAreAllLoggedAndNothingIsTold) {
    LogLimiter limiter(5, 10, 10s);
    EXPECT_EQ(allowed(limiter, 5 * 60, 60s), 5 * 60);
    EXPECT_EQ(limiter.due(start + 70s), std::vector<LeftOut>());
    // A quiet spell refills the burst.
    EXPECT_EQ(allowed(limiter, 100, 0ms, 22, KnockOutcome::replayed, start + 71s), 10);
}

TEST(LogLimiter, CountsFromTheKernelAreToldFromWhenTheyWereGathered) {
    LogLimiter limiter(5, 10, 10s);
    limiter.add_left_out(22, KnockOutcome::refused, 0, start);
    EXPECT_EQ(limiter.due(start + 60s), std::vector<LeftOut>());
    limiter.add_left_out(22, KnockOutcome::refused, 700, start + 2s);
    // Gathered over the interval that ended at the reading: told at once.
    EXPECT_EQ(limiter.due(start + 12s), (std::vector<LeftOut>{{22, KnockOutcome::refused, 700}}));
}

TEST(LogLimiter, TheSummaryNamesCountOutcomeAndPort) {
    struct Case {
        LeftOut left_out;
        const char* line;
    };
    const Case cases[] = {
        {{22, KnockOutcome::replayed, 54321},
         "Knock log: 54321 replayed knocks refused on port 22 were not logged (rate limit)"},
        {{22, KnockOutcome::replayed, 1}, "Knock log: 1 replayed knock refused on port 22 was not logged (rate limit)"},
        {{443, KnockOutcome::refused, 7},
         "Knock log: 7 connections without a valid knock refused on port 443 were not logged (rate limit)"},
        {{8022, KnockOutcome::admitted, 2}, "Knock log: 2 knocks admitted on port 8022 were not logged (rate limit)"},
        {{8443, KnockOutcome::reused, 12},
         "Knock log: 12 knocks admitted again from the knocking address on port 8443 were not logged (rate limit)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.left_out), c.line);
}

// 132 overflows in 10 s of a flood were 132 warnings; now the first, then one
// an interval with the count of those held back.
TEST(IntervalGate, TellsTheFirstThenOneAnIntervalWithTheCountHeldBack) {
    IntervalGate gate(10s);
    const auto told = [&gate](IntervalGate::Clock::time_point now) {
        const auto said = gate.allow(now);
        return said ? std::optional(std::pair(said->held_back, said->since_last.count())) : std::nullopt;
    };
    using Told = std::optional<std::pair<std::uint64_t, std::int64_t>>;
    EXPECT_EQ(told(start), Told({0, 0}));
    for (int i = 1; i <= 131; ++i) EXPECT_EQ(told(start + i * 75ms), std::nullopt) << i;
    EXPECT_EQ(told(start + 10s), Told({131, 10}));
    // Quiet for a while: the next one is told at once, with none held back.
    EXPECT_EQ(told(start + 60s), Told({0, 50}));
    EXPECT_EQ(told(start + 61s), std::nullopt);
}

}  // namespace
}  // namespace wicketry::knocklog
