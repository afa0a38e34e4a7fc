// Restoring spent codes at start: a damaged entry, more codes than a set
// holds, or one port's failure costs only what it must, never every port's
// codes; and a stop does not carry damage into the next file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/load.hpp"
#include "main/spent_codes.hpp"
#include "main/spent_codes_file.hpp"
#include "wicketry_test/fake_firewall.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry {
namespace {

using ::testing::ElementsAre;
using testing::FakeFirewall;
using ::testing::IsEmpty;
using testing::LogCapture;

constexpr std::uint64_t now = 1'700'000'000;

config::Config parse(const std::string& text) {
    auto parsed = config::parse_config(text, "config.yaml");
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(config::Config{});
}

class RestoreSpentCodes : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }

    void keep(const std::vector<SavedCode>& codes) { ASSERT_TRUE(save_spent_codes(state_, codes).has_value()); }

    testing::TempDir root_;
    std::string state_ = (root_.path() / "state").string();
    FakeFirewall firewall;
};

// Period 30, tolerance 10: a spent code is refused for at most 50 s.
TEST_F(RestoreSpentCodes, AnImpossibleExpiryIsDroppedAndALongOneCutToTheSetsTimeout) {
    keep({{22, 1, now + 20}, {22, 2, UINT64_MAX}, {22, 3, now + 3000}, {443, 4, now + 30}});
    auto log = LogCapture::core();
    restore_spent_codes(firewall, parse("ports: {22: {psk: a}, 443: {psk: b}}\n"), state_, now);
    EXPECT_THAT(firewall.calls, ElementsAre("add_spent_codes 22:3+50 22:1+20 443:4+30"));
    EXPECT_THAT(log.at(spdlog::level::warn), IsEmpty());

    // The stop that follows does not write the damaged entry again.
    save_spent_codes(std::vector<nft::PortSpentCodes>{}, state_, now);
    const auto kept = load_spent_codes(state_, now);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, (std::vector<SavedCode>{{22, 1, now + 20}, {22, 3, now + 3000}, {443, 4, now + 30}}));
}

TEST_F(RestoreSpentCodes, MoreCodesThanTheSetHoldsRestoreTheLongestLived) {
    // One key, period 30, tolerance 10: the sets hold 22 codes.
    std::vector<SavedCode> many;
    for (std::uint32_t i = 0; i < 30; ++i) many.push_back({22, i, now + 10 + i});
    keep(many);
    auto log = LogCapture::core();
    restore_spent_codes(firewall, parse("ports: {22: {psk: a}}\n"), state_, now);
    ASSERT_EQ(firewall.calls.size(), 1u);
    EXPECT_THAT(firewall.calls[0], ::testing::StartsWith("add_spent_codes 22:29+39 22:28+38 "));
    EXPECT_THAT(firewall.calls[0], ::testing::EndsWith(" 22:8+18"));
    EXPECT_THAT(log.at(spdlog::level::warn),
                ElementsAre("Port 22: 30 kept spent knock codes do not fit its spent-code set of 22; the 22 "
                            "longest-lived are restored"));
}

TEST_F(RestoreSpentCodes, OnePortsFailureLeavesTheOthersTheirCodes) {
    keep({{22, 1, now + 20}, {443, 4, now + 30}, {8080, 5, now + 40}});
    firewall.failing = {"add_spent_codes 22:1+20 443", "add_spent_codes 443"};
    auto log = LogCapture::core();
    restore_spent_codes(firewall, parse("ports: {22: {psk: a}, 443: {psk: b}, 8080: {psk: c}}\n"), state_, now);
    EXPECT_THAT(firewall.calls, ElementsAre("add_spent_codes 22:1+20 443:4+30 8080:5+40", "add_spent_codes 22:1+20",
                                            "add_spent_codes 443:4+30", "add_spent_codes 8080:5+40"));
    EXPECT_THAT(log.at(spdlog::level::warn),
                ElementsAre("Unable to restore the kept spent knock codes of port 443; it starts without them"));
}

}  // namespace
}  // namespace wicketry
