// The change watch's bookkeeping with a scripted generation, for the cases the
// kernel cannot be made to produce on demand (a change racing the daemon's own
// command, a generation that cannot be read, wrap-around).

#include <gtest/gtest.h>

#include <cstdint>

#include "nftables/change_watch.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry::nft {
namespace {

// Drives the change watch with a plain counter in place of the kernel's generation, so that each
// interleaving of own and foreign changes can be scripted. The watch reads the counter through a
// callback and wraps a factory of contexts, whose commands move that same counter. Each case first
// lets the watch learn the starting value, then moves the counter before, during and after one
// command, and asks whether others changed anything. A separate test makes the callback itself
// fail.
struct Case {
    const char* name;
    std::uint32_t start;
    // Generation movement: before the command, by the command itself, after it.
    std::uint32_t before, during, after;
    bool command_succeeds;
    const char* command;
    bool noticed;
};

class Bookkeeping : public ::testing::TestWithParam<Case> {};

// A command that takes no time but moves the generation by a scripted amount.
class Scripted final : public Context {
public:
    Scripted(std::uint32_t& generation, std::uint32_t by, bool succeeds)
        : generation_(generation), by_(by), succeeds_(succeeds) {}
    Result<std::string> run_command(std::string_view) override {
        // Moves the counter even when the command is then refused, which lets a foreign change
        // coincide with a failed write. Unsigned addition wraps, so 0xffffffff plus 1 gives 0.
        generation_ += by_;
        if (!succeeds_) return fail(DaemonError::Nftables{"refused"});
        return std::string();
    }
    void add_handle_output() override {}
    void add_numeric_time_output() override {}

private:
    // A reference to the test's own counter, so the watch's callback sees what a command did to
    // it.
    std::uint32_t& generation_;
    std::uint32_t by_;
    bool succeeds_;
};

TEST_P(Bookkeeping, NoticesWhatOthersDid) {
    const Case& c = GetParam();
    std::uint32_t generation = c.start;
    ChangeWatch watch([&]() -> Result<std::uint32_t> { return generation; });
    // The first call reports a change and also records the starting value; without it every case
    // would be noticed.
    ASSERT_TRUE(watch.changed_by_others()) << "nothing known yet";
    ASSERT_FALSE(watch.changed_by_others());

    // The command must run through a context from this wrapped factory, or the watch could not
    // tell its step from a foreign one.
    auto contexts = watch.watched([&]() -> Result<std::unique_ptr<Context>> {
        return std::unique_ptr<Context>(new Scripted(generation, c.during, c.command_succeeds));
    });
    generation += c.before;
    auto context = contexts();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ((*context)->run_command(c.command).has_value(), c.command_succeeds);
    generation += c.after;
    EXPECT_EQ(watch.changed_by_others(), c.noticed);
    // A change is reported once: the call before took the current generation as known.
    EXPECT_FALSE(watch.changed_by_others());
}

// A successful write accounts for one step: 10 to 11 goes unnoticed, 10 to 12 does not. A read or
// a failed write accounts for none, so 10 to 11 is noticed there.
INSTANTIATE_TEST_SUITE_P(
    ChangeWatch, Bookkeeping,
    ::testing::Values(Case{"own_write", 10, 0, 1, 0, true, "add table inet wicketry", false},
                      Case{"own_write_that_changed_nothing", 10, 0, 0, 0, true, "add table inet wicketry", false},
                      Case{"own_read", 10, 0, 0, 0, true, "list table inet wicketry", false},
                      Case{"own_failed_write", 10, 0, 0, 0, false, "delete table inet wicketry", false},
                      Case{"own_write_across_wrap_around", 0xffffffffu, 0, 1, 0, true, "add table inet wicketry",
                           false},
                      Case{"other_before_own_write", 10, 1, 1, 0, true, "add table inet wicketry", true},
                      Case{"other_racing_own_write", 10, 0, 2, 0, true, "add table inet wicketry", true},
                      Case{"other_racing_own_read", 10, 0, 1, 0, true, "list table inet wicketry", true},
                      Case{"other_racing_own_failed_write", 10, 0, 1, 0, false, "delete table inet wicketry", true},
                      Case{"other_after_own_write", 10, 0, 1, 1, true, "add table inet wicketry", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeWatch, UnreadableGenerationCountsAsAChange) {
    bool readable = true;
    ChangeWatch watch([&]() -> Result<std::uint32_t> {
        if (readable) return 3u;
        return fail(DaemonError::Nftables{"no netlink"});
    });
    ASSERT_TRUE(watch.changed_by_others());
    ASSERT_FALSE(watch.changed_by_others());
    readable = false;
    EXPECT_TRUE(watch.changed_by_others());
    EXPECT_TRUE(watch.changed_by_others());
    readable = true;
    // The generation is 3 again, as before the failure, yet the first successful read still
    // reports a change.
    EXPECT_TRUE(watch.changed_by_others()) << "what happened while blind is unknown";
    EXPECT_FALSE(watch.changed_by_others());
}

}  // namespace
}  // namespace wicketry::nft
