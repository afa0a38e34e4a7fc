// What the kernel's limit kept back: the logging rule's counter against the events that arrived.
#include <gtest/gtest.h>

#include <chrono>

#include "knocklog/kernel_left_out.hpp"

namespace wicketry::knocklog {
namespace {

using namespace std::chrono_literals;
using nft::KnockOutcome;
using Gap = KernelLeftOut::Gap;
using Key = KernelLeftOut::Key;

const KernelLeftOut::Clock::time_point start{};

TEST(KernelLeftOut, TheCounterIsReadAtTheFirstEventThenOncePerIntervalWhileEventsCome) {
    KernelLeftOut left_out(10s);
    EXPECT_TRUE(left_out.delivered(22, KnockOutcome::replayed));
    // The rule counted from zero: what it counted beyond the one event delivered never arrived.
    EXPECT_EQ(left_out.read(22, KnockOutcome::replayed, 3, start), (Gap{2, start}));
    EXPECT_FALSE(left_out.delivered(22, KnockOutcome::replayed));
    EXPECT_EQ(left_out.due(start + 9s), std::vector<Key>());
    EXPECT_EQ(left_out.due(start + 10s), (std::vector<Key>{{22, KnockOutcome::replayed}}));
    EXPECT_EQ(left_out.read(22, KnockOutcome::replayed, 3, start + 10s), (Gap{0, start}));
    // Without events since the last reading there is nothing to learn.
    EXPECT_EQ(left_out.due(start + 60s), std::vector<Key>());
}

TEST(KernelLeftOut, WhatTheCounterGrewBeyondTheEventsDeliveredWasKeptBack) {
    struct Case {
        const char* name;
        std::uint64_t before, after;
        int delivered;
        std::uint64_t kept_back;
    };
    const Case cases[] = {
        {"a flood", 100, 540'100, 50, 539'950},
        {"all delivered", 100, 150, 50, 0},
        // Events can arrive between the listing and their delivery: never below zero.
        {"more delivered than counted", 100, 140, 50, 0},
        // A rule made anew by a reload or repair counts from zero.
        {"a counter made anew", 5'000, 800, 50, 750},
    };
    for (const auto& c : cases) {
        KernelLeftOut left_out(10s);
        left_out.delivered(22, KnockOutcome::refused);
        left_out.read(22, KnockOutcome::refused, c.before, start);
        for (int i = 0; i < c.delivered; ++i) left_out.delivered(22, KnockOutcome::refused);
        EXPECT_EQ(left_out.read(22, KnockOutcome::refused, c.after, start + 10s), (Gap{c.kept_back, start})) << c.name;
    }
}

TEST(KernelLeftOut, EachPortAndOutcomeHasItsOwnCounter) {
    KernelLeftOut left_out(10s);
    EXPECT_TRUE(left_out.delivered(22, KnockOutcome::replayed));
    left_out.read(22, KnockOutcome::replayed, 1, start);
    EXPECT_TRUE(left_out.delivered(22, KnockOutcome::refused));
    EXPECT_TRUE(left_out.delivered(443, KnockOutcome::replayed));
    // Only read counters are due; the others wait for their first reading.
    EXPECT_EQ(left_out.due(start + 10s), (std::vector<Key>{}));
    left_out.delivered(22, KnockOutcome::replayed);
    EXPECT_EQ(left_out.due(start + 10s), (std::vector<Key>{{22, KnockOutcome::replayed}}));
}

}  // namespace
}  // namespace wicketry::knocklog
