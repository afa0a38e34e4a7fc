// The exact command sequences of the four firewall operations, driven through
// a scripted context.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/firewall.hpp"
#include "wicketry_test/fake_context.hpp"
#include "wicketry_test/fixtures.hpp"
#include "wicketry_test/log_capture.hpp"

namespace wicketry::nft {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using Events = std::vector<std::string>;

constexpr const char* input_chain_without_jumps =
    "table inet wicketry {\n"
    "\tchain input { # handle 1\n"
    "\t\ttype filter hook input priority 20; policy accept;\n"
    "\t\ttcp dport { 80, 8080 } accept # handle 7\n"
    "\t}\n"
    "}\n";

class FirewallTest : public ::testing::Test {
protected:
    LogCapture logs;
    FakeNft nft;
    Firewall firewall{nft.factory()};

    void sets_missing(std::uint16_t port) {
        nft.answer("list set inet wicketry valid_seq_" + std::to_string(port), nft_error("Error: No such file"));
        nft.answer("list set inet wicketry invalidated_seq_" + std::to_string(port), nft_error("Error: No such file"));
    }
    void sets_listed(std::uint16_t port, const std::string& valid, const std::string& invalidated) {
        nft.answer("list set inet wicketry valid_seq_" + std::to_string(port), valid);
        nft.answer("list set inet wicketry invalidated_seq_" + std::to_string(port), invalidated);
    }
};

// Port 80 only appears inside a brace rule, which is no jump rule for it.
TEST_F(FirewallTest, FirstSetUpCreatesEverythingWithoutClosing) {
    sets_missing(80);
    nft.answer("list chain inet wicketry input", input_chain_without_jumps);

    ASSERT_TRUE(firewall.set_up_port(80, 50, true, 16).has_value());

    EXPECT_THAT(
        nft.events,
        ElementsAreArray(Events{
            "add table inet wicketry",
            "add chain inet wicketry port_80",
            numeric_time_flag,
            "list set inet wicketry valid_seq_80",
            " add set inet wicketry valid_seq_80 { typeof tcp sequence; size 16; timeout 50s; gc-interval 100s; }",
            numeric_time_flag,
            "list set inet wicketry invalidated_seq_80",
            " add set inet wicketry invalidated_seq_80 { typeof tcp sequence; size 16; timeout 50s; gc-interval "
            "100s; }",
            "flush set inet wicketry valid_seq_80",
            "flush set inet wicketry invalidated_seq_80",
            "\n"
            "        flush chain inet wicketry port_80;\n"
            "        add rule inet wicketry port_80 ct state established accept;\n"
            "        add rule inet wicketry port_80 tcp sequence @invalidated_seq_80 reject;\n"
            "        add rule inet wicketry port_80 tcp sequence @valid_seq_80 add @invalidated_seq_80 { tcp "
            "sequence } accept;\n"
            "        add rule inet wicketry port_80 reject;\n"
            "    ",
            "add chain inet wicketry input { type filter hook input priority filter + 20; policy accept; }",
            handle_flag,
            "list chain inet wicketry input",
            "add rule inet wicketry input tcp dport 80 jump port_80",
        }));
    EXPECT_EQ(nft.contexts_made, 1);
    EXPECT_EQ(nft.contexts_freed, 1);
}

// Sets already of size S: kept, so the port is never closed. Port 443 already
// has its jump rule in the captured chain.
TEST_F(FirewallTest, RepeatedSetUpKeepsSetsOfSizeSAndTheJumpRule) {
    sets_listed(443, fixture("set_long_elements.txt"), fixture("set_long_elements.txt"));
    nft.answer("list chain inet wicketry input", fixture("input_chain.txt"));

    ASSERT_TRUE(firewall.set_up_port(443, 60, false, 16).has_value());

    EXPECT_THAT(
        nft.events,
        ElementsAreArray(Events{
            "add table inet wicketry",
            "add chain inet wicketry port_443",
            numeric_time_flag,
            "list set inet wicketry valid_seq_443",
            numeric_time_flag,
            "list set inet wicketry invalidated_seq_443",
            "flush set inet wicketry valid_seq_443",
            "flush set inet wicketry invalidated_seq_443",
            "\n"
            "        flush chain inet wicketry port_443;\n"
            "        add rule inet wicketry port_443 ct state established accept;\n"
            "        add rule inet wicketry port_443 tcp sequence @invalidated_seq_443 drop;\n"
            "        add rule inet wicketry port_443 tcp sequence @valid_seq_443 add @invalidated_seq_443 { tcp "
            "sequence } accept;\n"
            "        add rule inet wicketry port_443 drop;\n"
            "    ",
            "add chain inet wicketry input { type filter hook input priority filter + 20; policy accept; }",
            handle_flag,
            "list chain inet wicketry input",
        }));
}

TEST_F(FirewallTest, SetUpWithAChangedTimeoutClosesThenReplacesBothSets) {
    sets_listed(22, fixture("set_plain.txt"), fixture("set_plain.txt"));  // timeout 50s, size 8
    nft.answer("list chain inet wicketry input", fixture("input_chain.txt"));

    ASSERT_TRUE(firewall.set_up_port(22, 70, false, 16).has_value());

    const Events expected_start = {
        "add table inet wicketry",
        "add chain inet wicketry port_22",
        numeric_time_flag,
        "list set inet wicketry valid_seq_22",
        numeric_time_flag,
        "list set inet wicketry invalidated_seq_22",
        "\n"
        "            flush chain inet wicketry port_22;\n"
        "            add rule inet wicketry port_22 drop;\n"
        "        ",
        numeric_time_flag,
        "list set inet wicketry valid_seq_22",
        "delete set inet wicketry valid_seq_22; add set inet wicketry valid_seq_22 { typeof tcp sequence; size 16; "
        "timeout 70s; gc-interval 140s; }",
        numeric_time_flag,
        "list set inet wicketry invalidated_seq_22",
        "delete set inet wicketry invalidated_seq_22; add set inet wicketry invalidated_seq_22 { typeof tcp sequence; "
        "size 16; timeout 70s; gc-interval 140s; }",
        "flush set inet wicketry valid_seq_22",
    };
    ASSERT_GE(nft.events.size(), expected_start.size());
    EXPECT_EQ(Events(nft.events.begin(), nft.events.begin() + expected_start.size()), expected_start);
}

// Same timeout, but the sets were made with another size than S: closing and
// replacing only the set that differs.
TEST_F(FirewallTest, SetUpReplacesOnlyTheSetWhoseSizeIsNotS) {
    sets_listed(22, fixture("set_plain.txt"), edited(fixture("set_plain.txt"), "size 8", "size 16"));
    nft.answer("list chain inet wicketry input", fixture("input_chain.txt"));

    ASSERT_TRUE(firewall.set_up_port(22, 50, false, 16).has_value());

    const auto closing = std::find(nft.events.begin(), nft.events.end(),
                                   "\n            flush chain inet wicketry port_22;\n"
                                   "            add rule inet wicketry port_22 drop;\n        ");
    ASSERT_NE(closing, nft.events.end());
    EXPECT_EQ(
        Events(closing + 1, closing + 4),
        (Events{numeric_time_flag, "list set inet wicketry valid_seq_22",
                "delete set inet wicketry valid_seq_22; add set inet wicketry valid_seq_22 { typeof tcp sequence; "
                "size 16; timeout 50s; gc-interval 100s; }"}));
    EXPECT_EQ(closing[4], "flush set inet wicketry valid_seq_22");
}

TEST_F(FirewallTest, SetUpStopsAtTheFirstFailure) {
    nft.answer("add chain inet wicketry port_22", nft_error("Error: Could not process rule: Permission denied\n"));
    EXPECT_EQ(firewall.set_up_port(22, 50, false, 8), nft_error("Error: Could not process rule: Permission denied\n"));
    EXPECT_THAT(nft.events, ElementsAre("add table inet wicketry", "add chain inet wicketry port_22"));
    EXPECT_EQ(nft.contexts_freed, 1);
}

TEST_F(FirewallTest, SetUpFailsWhenTheInputChainCannotBeListed) {
    sets_missing(22);
    nft.answer("list chain inet wicketry input", nft_error("Error: listing failed\n"));
    EXPECT_EQ(firewall.set_up_port(22, 50, false, 8), nft_error("Error: listing failed\n"));
    EXPECT_EQ(nft.events.back(), "list chain inet wicketry input");
}

TEST_F(FirewallTest, RemovePortWithLockClosesAndDeletesTheSets) {
    ASSERT_TRUE(firewall.remove_port(22, true, true).has_value());
    EXPECT_THAT(nft.events,
                ElementsAre("\n"
                            "            flush chain inet wicketry port_22;\n"
                            "            add rule inet wicketry port_22 reject;\n"
                            "        ",
                            "delete set inet wicketry valid_seq_22", "delete set inet wicketry invalidated_seq_22"));
}

TEST_F(FirewallTest, RemovePortWithoutLockDeletesEveryJumpOfThePortBeforeTheChain) {
    nft.answer("list chain inet wicketry input", fixture("input_chain.txt"));
    ASSERT_TRUE(firewall.remove_port(22, false, false).has_value());
    EXPECT_THAT(nft.events,
                ElementsAre(handle_flag, "list chain inet wicketry input", "delete rule inet wicketry input handle 4",
                            "delete rule inet wicketry input handle 8", "delete chain inet wicketry port_22",
                            "delete set inet wicketry valid_seq_22", "delete set inet wicketry invalidated_seq_22"));
}

TEST_F(FirewallTest, RemovePortFailures) {
    // A closing buffer that fails deletes nothing.
    nft.answer(
        "\n            flush chain inet wicketry port_9;\n            add rule inet wicketry port_9 drop;\n        ",
        nft_error("Error: No such file or directory\n"));
    EXPECT_EQ(firewall.remove_port(9, true, false), nft_error("Error: No such file or directory\n"));
    EXPECT_EQ(nft.events.size(), 1u);

    // An input chain that cannot be listed deletes nothing.
    nft.events.clear();
    nft.answer("list chain inet wicketry input", nft_error("Error: no chain\n"));
    EXPECT_EQ(firewall.remove_port(9, false, false), nft_error("Error: no chain\n"));
    EXPECT_THAT(nft.events, ElementsAre(handle_flag, "list chain inet wicketry input"));

    // Sets already gone: the error of the first set deletion.
    nft.events.clear();
    nft.answer("list chain inet wicketry input", input_chain_without_jumps);
    nft.answer("delete set inet wicketry valid_seq_9", nft_error("Error: no set\n"));
    EXPECT_EQ(firewall.remove_port(9, false, false), nft_error("Error: no set\n"));
    EXPECT_EQ(nft.events.back(), "delete set inet wicketry valid_seq_9");
}

TEST_F(FirewallTest, AllowAddsTheCodeInDecimalWithItsTimeout) {
    ASSERT_TRUE(firewall.allow(0xDEADBEEF, 22, 35).has_value());
    EXPECT_THAT(nft.events, ElementsAre("add element inet wicketry valid_seq_22 { 3735928559 timeout 35s }"));
    EXPECT_EQ(nft.contexts_made, 1);

    nft.answer("add element inet wicketry valid_seq_7 { 0 timeout 1s }", nft_error("Error: No such file\n"));
    EXPECT_EQ(firewall.allow(0, 7, 1), nft_error("Error: No such file\n"));
}

TEST_F(FirewallTest, AllowWithTimeoutZeroDoesNothing) {
    EXPECT_TRUE(firewall.allow(1, 22, 0).has_value());
    EXPECT_EQ(nft.contexts_made, 0);
    EXPECT_THAT(nft.events, IsEmpty());
}

TEST_F(FirewallTest, DeleteAllDeletesTheTable) {
    ASSERT_TRUE(firewall.delete_all().has_value());
    EXPECT_THAT(nft.events, ElementsAre("delete table inet wicketry"));

    nft.answer("delete table inet wicketry", nft_error("Error: No such file or directory\n"));
    EXPECT_EQ(firewall.delete_all(), nft_error("Error: No such file or directory\n"));
}

TEST(FirewallWithoutContexts, EveryOperationReportsTheFactoryError) {
    int asked = 0;
    Firewall firewall([&asked]() -> Result<std::unique_ptr<Context>> {
        ++asked;
        return fail(DaemonError::Nftables{"Unable to create nftables context"});
    });
    const Result<void> expected = fail(DaemonError::Nftables{"Unable to create nftables context"});
    EXPECT_EQ(firewall.set_up_port(22, 50, false, 8), expected);
    EXPECT_EQ(firewall.allow(1, 22, 35), expected);
    EXPECT_EQ(firewall.remove_port(22, true, false), expected);
    EXPECT_EQ(firewall.delete_all(), expected);
    EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace wicketry::nft
