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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Events = std::vector<std::string>;

constexpr const char* input_chain_without_jumps =
    "table inet wicketry {\n"
    "\tchain input { # handle 1\n"
    "\t\ttype filter hook input priority 20; policy accept;\n"
    "\t\ttcp dport { 80, 8080 } accept # handle 7\n"
    "\t}\n"
    "}\n";

const std::string body_80 =
    "\n"
    "        flush chain inet wicketry port_80;\n"
    "        add rule inet wicketry port_80 ct state established accept;\n"
    "        add rule inet wicketry port_80 tcp sequence @invalidated_seq_80 reject;\n"
    "        add rule inet wicketry port_80 tcp sequence @valid_seq_80 add @invalidated_seq_80 { tcp "
    "sequence } accept;\n"
    "        add rule inet wicketry port_80 reject;\n"
    "    ";
const std::string input_declaration =
    "add chain inet wicketry input { type filter hook input priority filter + 20; policy accept; }";

class FirewallTest : public ::testing::Test {
protected:
    LogCapture logs;
    FakeNft nft;
    Firewall firewall{nft.factory()};

    void table_missing() { nft.answer("list table inet wicketry", nft_error("Error: No such file or directory\n")); }
    void table_listed(const std::string& listing) { nft.answer("list table inet wicketry", listing); }
    // What was sent after the listing, one entry per library call.
    Events sent() const {
        const auto listing = std::ranges::find(nft.events, "list table inet wicketry");
        return listing == nft.events.end() ? nft.events : Events(listing + 1, nft.events.end());
    }
};

// From nothing: objects in one transaction, rules in the next (a rule that
// fills a set must not come in the set's creating transaction).
TEST_F(FirewallTest, FirstSetUpCreatesEverythingInTwoTransactionsWithoutClosing) {
    table_missing();

    ASSERT_TRUE(firewall.set_up_port(80, 50, true, 16).has_value());

    EXPECT_THAT(nft.events, ElementsAreArray(Events{
                                handle_flag,
                                numeric_time_flag,
                                "list table inet wicketry",
                                "add table inet wicketry\n"
                                "add chain inet wicketry port_80\n"
                                " add set inet wicketry valid_seq_80 { typeof tcp sequence; size 16; timeout 50s; "
                                "gc-interval 100s; }\n"
                                " add set inet wicketry invalidated_seq_80 { typeof tcp sequence; size 16; timeout "
                                "50s; gc-interval 100s; }\n" +
                                    input_declaration,
                                body_80 + "\nadd rule inet wicketry input tcp dport 80 jump port_80",
                            }));
    EXPECT_EQ(nft.contexts_made, 1);
    EXPECT_EQ(nft.contexts_freed, 1);
}

// Both ports as set-up left them: sets kept (no closing, no "add set"), the
// valid set emptied, the spent codes kept, no second jump rule.
TEST_F(FirewallTest, RepeatedSetUpKeepsSetsSpentCodesAndJumpRules) {
    table_listed(fixture("table_two_ports.txt"));
    const std::vector<PortPlan> plans = {{22, Verdict::drop, {16, 50, 100}}, {443, Verdict::reject, {16, 50, 100}}};

    const auto outcome = firewall.set_up(plans);

    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.ports_done, 2u);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0],
              "add table inet wicketry\nadd chain inet wicketry port_22\nflush set inet wicketry valid_seq_22\n" +
                  input_declaration + "\nadd chain inet wicketry port_443\nflush set inet wicketry valid_seq_443");
    EXPECT_THAT(sent()[1], Not(HasSubstr("jump")));
    EXPECT_THAT(sent()[1], HasSubstr("add rule inet wicketry port_443 reject;"));
}

// A set row the daemon never writes is named by number with the set, once;
// the rows around it hold valid codes, which no log line may carry.
TEST_F(FirewallTest, UnexpectedSetRowsAreNamedByNumberWithoutTheCodes) {
    table_listed(edited(fixture("table_two_ports.txt"), "\t\tsize 16\n", "\t\tsize 16\n\t\tcomment \"x\"\n"));

    ASSERT_TRUE(firewall.set_up_port(22, 50, false, 16).has_value());

    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre("Unexpected row(s) (5) in set listing: set valid_seq_22"));
    for (const auto& record : logs.records())
        for (const char* code : {"666666", "4294967295", "55555"}) EXPECT_THAT(record.text, Not(HasSubstr(code)));
}

// A changed timeout: in one transaction the chain is closed, both sets are
// replaced, and the spent codes still unexpired go into the new spent set with
// their remaining lifetime, longest first.
TEST_F(FirewallTest, SetUpWithAChangedTimeoutClosesReplacesAndCarriesSpentCodesOver) {
    table_listed(fixture("table_two_ports.txt"));

    ASSERT_TRUE(firewall.set_up_port(22, 70, false, 16).has_value());

    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0],
              "add table inet wicketry\n"
              "add chain inet wicketry port_22\n"
              "\n"
              "            flush chain inet wicketry port_22;\n"
              "            add rule inet wicketry port_22 drop;\n"
              "        \n"
              "delete set inet wicketry valid_seq_22; add set inet wicketry valid_seq_22 { typeof tcp sequence; size "
              "16; timeout 70s; gc-interval 140s; }\n"
              "delete set inet wicketry invalidated_seq_22; add set inet wicketry invalidated_seq_22 { typeof tcp "
              "sequence; size 16; timeout 70s; gc-interval 140s; }\n"
              "add element inet wicketry invalidated_seq_22 { 7 timeout 49s, 4000000000 timeout 19s }\n" +
                  input_declaration);
}

// Same timeout, but one set of another size: only that set is replaced, and
// the other keeps its codes.
TEST_F(FirewallTest, SetUpReplacesOnlyTheSetThatDiffers) {
    table_listed(edited(fixture("table_two_ports.txt"), "size 16", "size 8"));  // valid_seq_22 only

    ASSERT_TRUE(firewall.set_up_port(22, 50, false, 16).has_value());

    EXPECT_THAT(sent()[0],
                HasSubstr("flush chain inet wicketry port_22;\n            add rule inet wicketry port_22 drop;"));
    EXPECT_THAT(sent()[0], HasSubstr("delete set inet wicketry valid_seq_22; add set"));
    EXPECT_THAT(sent()[0], Not(HasSubstr("invalidated_seq_22")));
    // The new valid set is empty: no flush walks the table's sets for nothing.
    EXPECT_THAT(sent()[0], Not(HasSubstr("flush set")));
}

// Only the spent set differs: the kept valid set still loses the old run's codes.
TEST_F(FirewallTest, SetUpFlushesTheKeptValidSetWhenOnlyTheSpentSetIsReplaced) {
    table_listed(edited(fixture("table_two_ports.txt"),
                        "invalidated_seq_22 { # handle 3\n\t\ttypeof tcp sequence\n\t\tsize 16",
                        "invalidated_seq_22 { # handle 3\n\t\ttypeof tcp sequence\n\t\tsize 8"));

    ASSERT_TRUE(firewall.set_up_port(22, 50, false, 16).has_value());

    EXPECT_THAT(sent()[0], HasSubstr("delete set inet wicketry invalidated_seq_22; add set"));
    EXPECT_THAT(sent()[0], Not(HasSubstr("delete set inet wicketry valid_seq_22")));
    EXPECT_THAT(sent()[0], HasSubstr("flush set inet wicketry valid_seq_22\n"));
}

// The batch fails: halves, then the failing port alone, then its commands one
// by one, so the error is exactly that command's and later ports are untouched.
TEST_F(FirewallTest, FailedSetUpFallsBackToTheFailingPortsFailingCommand) {
    table_missing();
    const DaemonError denied = DaemonError::Nftables{"Error: Could not process rule: Permission denied\n"};
    nft.fail_containing = {{"add chain inet wicketry port_443", denied}};
    const std::vector<PortPlan> plans = {
        {22, Verdict::drop, {16, 50, 100}}, {443, Verdict::drop, {16, 50, 100}}, {8080, Verdict::drop, {16, 50, 100}}};

    auto outcome = firewall.set_up(plans);

    EXPECT_EQ(outcome.error, denied);
    EXPECT_EQ(outcome.ports_done, 1u);
    EXPECT_EQ(nft.events.back(), "add chain inet wicketry port_443");
    EXPECT_EQ(nft.events[nft.events.size() - 2], "add table inet wicketry");
    // 8080 only ever went out inside transactions that failed as a whole.
    for (const auto& event : nft.events)
        if (event.find("8080") != std::string::npos) {
            EXPECT_THAT(event, HasSubstr("add chain inet wicketry port_443"));
        }
}

TEST_F(FirewallTest, SetUpFailsWhenTheTableCannotBeReadBack) {
    nft.answer("list table inet wicketry",
               fail(DaemonError::Utf8Error{Utf8DecodeError{3, 1}, "list table inet wicketry"}));
    EXPECT_FALSE(firewall.set_up_port(22, 50, false, 8).has_value());
    EXPECT_EQ(nft.events.back(), "list table inet wicketry");
}

TEST_F(FirewallTest, SetUpStopsBetweenTransactionsWhenAsked) {
    table_missing();
    std::vector<PortPlan> plans;
    for (std::uint16_t port = 1000; port < 1300; ++port) plans.push_back({port, Verdict::drop, {16, 50, 100}});
    int asked = 0;

    const auto outcome = firewall.set_up(plans, [&] { return ++asked > 1; });

    EXPECT_TRUE(outcome.interrupted);
    EXPECT_FALSE(outcome.error);
    EXPECT_GT(outcome.ports_done, 0u);
    EXPECT_LT(outcome.ports_done, plans.size());
    EXPECT_THAT(nft.events.back(), Not(HasSubstr(fmt::format("port_{}", 1000 + outcome.ports_done))));
}

// One port's set is gone: its codes fail one by one with the library's text,
// every other code is loaded.
TEST_F(FirewallTest, PassReportsExactlyTheCodesThatFail) {
    const DaemonError missing = DaemonError::Nftables{"Error: No such file or directory\n"};
    nft.fail_containing = {{"valid_seq_443 ", missing}};
    const std::vector<Code> codes = {{22, 1, 35}, {22, 2, 35}, {443, 3, 35}, {443, 4, 35}, {8080, 5, 35}, {8080, 6, 0}};

    const auto outcome = firewall.allow_all(codes);

    ASSERT_EQ(outcome.failures.size(), 2u);
    EXPECT_EQ(outcome.failures[0].code, codes[2]);
    EXPECT_EQ(outcome.failures[1].code, codes[3]);
    EXPECT_EQ(outcome.failures[0].error, missing);
    EXPECT_EQ(outcome.codes_done, codes.size());
    const auto loaded = [&](const std::string& element) {
        return std::ranges::any_of(nft.events, [&](const std::string& event) {
            return event.find(element) != std::string::npos && event.find("valid_seq_443 ") == std::string::npos;
        });
    };
    EXPECT_TRUE(loaded("add element inet wicketry valid_seq_22 { 1 timeout 35s }"));
    EXPECT_TRUE(loaded("add element inet wicketry valid_seq_22 { 2 timeout 35s }"));
    EXPECT_TRUE(loaded("add element inet wicketry valid_seq_8080 { 5 timeout 35s }"));
    EXPECT_FALSE(loaded("{ 6 timeout 0s }"));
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
