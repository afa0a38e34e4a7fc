// Sets never fill: a minute of windows at short periods against the real
// kernel, which counts expired elements against a set's size until its
// garbage collector runs. Every window's codes go in, and each code is spent
// as the packet path would spend it (added to the spent set with the set's
// own timeout). Bounded: one minute per case.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <wicketry/mac.hpp>

#include "install/port_plans.hpp"
#include "main/apply.hpp"
#include "main/main_loop.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry {
namespace {

struct Case {
    std::uint64_t period;
    std::uint64_t tolerance;
};

class SetCapacity : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { test_support::enter_fresh_netns(); }
};

TEST_P(SetCapacity, AMinuteOfWindowsAndSpentCodesNeverFailsForCapacity) {
    const auto [period, tolerance] = GetParam();
    config::Config cfg;
    config::PortConfig section;
    section.psk = config::PskPortConfig{config::PskPortConfig::List{{"first key", "second key", "third key"}}};
    section.period = period;
    section.tolerance = tolerance;
    cfg.ports.emplace(22, section);

    nft::Firewall firewall;
    KeyGenerators generators;
    ASSERT_TRUE(apply_config(firewall, generators, cfg, nullptr));
    const auto set_timeout_s = install::port_plans(cfg).front().sets.timeout;

    std::optional<std::uint64_t> mark;
    std::size_t windows = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        const auto t = epoch_seconds();
        if (const auto now_mark = window_mark(t, period, tolerance); now_mark != mark) {
            mark = now_mark;
            ++windows;
            std::vector<nft::Code> codes;
            nft::PortSpentCodes spent{22, {}};
            for (const auto& mac : generators.at(22)) {
                codes.push_back({22, mac.sequence_at(t), code_lifetime(t, period, tolerance)});
                spent.codes.push_back({mac.sequence_at(t), set_timeout_s});
            }
            const auto outcome = firewall.allow_all(codes);
            for (const auto& failed : outcome.failures)
                ADD_FAILURE() << "window " << windows << ": " << failed.error.display();
            ASSERT_EQ(firewall.add_spent_codes(std::span(&spent, 1)), Result<void>()) << "window " << windows;
        }
        sleep_to_next_second();
    }
    EXPECT_GE(windows, 60 / period - 1);
}

INSTANTIATE_TEST_SUITE_P(ShortPeriods, SetCapacity, ::testing::Values(Case{1, 3}, Case{5, 20}), [](const auto& info) {
    return fmt::format("Period{}Tolerance{}", info.param.period, info.param.tolerance);
});

}  // namespace
}  // namespace wicketry
