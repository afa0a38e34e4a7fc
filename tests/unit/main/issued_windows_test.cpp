// Time only moves forward for knock codes: a port whose clock went back before
// its newest window issued gets nothing until the clock has passed that window,
// says so once when held and once when let go, and a reload's new period is
// no clock step.

#include <gtest/gtest.h>

#include "main/issued_windows.hpp"

namespace wicketry {
namespace {

using Verdict = IssuedWindows::Verdict;

std::string describe(const Verdict& v) {
    std::string text = v.issue ? "issue" : "hold";
    if (v.went_back)
        text += " back " + std::to_string(v.went_back->step) + " until " + std::to_string(v.went_back->until);
    if (v.resumed) text += " resumed";
    return text;
}

TEST(IssuedWindows, AClockSetBackHoldsThePortUntilItPassesTheNewestWindow) {
    IssuedWindows issued;
    // One pass a second for port 22 (period 30), the clock set back an hour at 10000.
    struct Step {
        std::uint64_t t;
        std::string expected;
    };
    const Step steps[] = {
        {9960, "issue"},                               // window 9960
        {9990, "issue"},                               // window 9990, the newest
        {10000, "issue"},                              // still the window of 9990
        {10000 - 3600, "hold back 3600 until 10020"},  // said once, with the step from the newest reading
        {10001 - 3600, "hold"},
        {9989, "hold"},
        {9990, "hold"},  // not even the newest window again: its spent codes may be gone
        {10019, "hold"},
        {10020, "issue resumed"},  // said once
        {10050, "issue"},
    };
    for (const auto& step : steps) {
        const auto verdict = issued.check(22, step.t, 30);
        EXPECT_EQ(describe(verdict), step.expected) << "at " << step.t;
        if (verdict.issue) issued.issued(22, step.t / 30 * 30);
        issued.saw(step.t);
    }
    EXPECT_EQ(issued.newest(), (NewestWindows{{22, 10050}}));
    EXPECT_EQ(issued.clock(), 10050u);
}
TEST(IssuedWindows, PortsAreHeldEachOnItsOwnNewestWindow) {
    IssuedWindows issued({{22, 900}, {443, 960}}, 970);
    EXPECT_EQ(describe(issued.check(22, 930, 30)), "issue");
    EXPECT_EQ(describe(issued.check(443, 930, 30)), "hold back 40 until 990");
    EXPECT_EQ(describe(issued.check(80, 930, 30)), "issue");  // never issued: nothing to hold it to
}

TEST(IssuedWindows, ALongerPeriodAfterAReloadIsNoClockStep) {
    IssuedWindows issued;
    issued.issued(22, 1020);  // period 30
    issued.saw(1025);
    // With period 60 the window of 1026 starts at 960, before the newest
    // window of period 30; the clock itself never went back.
    EXPECT_EQ(describe(issued.check(22, 1026, 60)), "issue");
}

TEST(IssuedWindows, OnlyANewerWindowIsANewNewestAndNeedsKeeping) {
    IssuedWindows issued({{22, 990}}, 995);
    EXPECT_FALSE(issued.unsaved());
    issued.issued(22, 960);
    issued.issued(22, 990);
    EXPECT_FALSE(issued.unsaved());
    EXPECT_EQ(issued.newest(), (NewestWindows{{22, 990}}));
    issued.issued(22, 1020);
    EXPECT_TRUE(issued.unsaved());
    issued.mark_saved();
    EXPECT_FALSE(issued.unsaved());
    issued.issued(80, 0);
    EXPECT_TRUE(issued.unsaved());
}

}  // namespace
}  // namespace wicketry
