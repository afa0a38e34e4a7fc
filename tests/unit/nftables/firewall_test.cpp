// The exact command sequences of the firewall operations, driven through a
// scripted context.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/comparison.hpp"
#include "nftables/firewall.hpp"
#include "nftables/table_listing.hpp"
#include "wicketry_test/fake_context.hpp"
#include "wicketry_test/fixtures.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/port_plan.hpp"

namespace wicketry::nft {
namespace {

using namespace test_support;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Events = std::vector<std::string>;

const std::string body_80 =
    "\n"
    "        flush chain inet wicketry port_80;\n"
    "        add rule inet wicketry port_80 ct state established accept;\n"
    "        add rule inet wicketry port_80 tcp flags rst,ack accept;\n"
    "        add rule inet wicketry port_80 tcp flags != syn / fin,syn reject with tcp reset;\n"
    "        add rule inet wicketry port_80 tcp sequence @invalidated_seq_80 reject;\n"
    "        add rule inet wicketry port_80 tcp sequence @valid_seq_80 add @invalidated_seq_80 { tcp "
    "sequence } log prefix \"wicketry spend 80\" group 30569 accept;\n"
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

    ASSERT_EQ(set_up_one(firewall, port_plan(80, Verdict::reject, 16, 50)), Result<void>());

    EXPECT_THAT(nft.events, ElementsAreArray(Events{
                                handle_flag,
                                numeric_time_flag,
                                "list table inet wicketry",
                                "list tables inet",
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

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 50)), Result<void>());

    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre("Unexpected row(s) (5) in set listing: set valid_seq_22"));
    for (const auto& record : logs.records())
        for (const char* code : {"666666", "4294967295", "55555"}) EXPECT_THAT(record.text, Not(HasSubstr(code)));
}

// A changed timeout: in one transaction the chain is closed, both sets are
// replaced, and the spent codes still unexpired go into the new spent set with
// their remaining lifetime, longest first.
TEST_F(FirewallTest, SetUpWithAChangedTimeoutClosesReplacesAndCarriesSpentCodesOver) {
    table_listed(fixture("table_two_ports.txt"));

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 70)), Result<void>());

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
              // Room for the two carried codes besides the plan's 16: they count until the collector runs.
              "delete set inet wicketry invalidated_seq_22; add set inet wicketry invalidated_seq_22 { typeof tcp "
              "sequence; size 18; timeout 70s; gc-interval 140s; }\n"
              "add element inet wicketry invalidated_seq_22 { 7 timeout 49s, 4000000000 timeout 19s }\n" +
                  input_declaration);
}

// Codes the daemon knows to be spent: those a kept set lacks are added, those
// it holds are not sent again; a new set gets them all, with room for them,
// each for no longer than the set's timeout.
TEST_F(FirewallTest, SetUpPutsBackTheKnownSpentCodesASetLacks) {
    table_listed(fixture("table_two_ports.txt"));
    const std::vector<PortSpentCodes> known = {{22, {{7, 30}, {9, 40}, {10, 0}}}, {443, {{11, 500}}}};
    const PortPlan kept = port_plan(22, Verdict::drop, 16, 50);
    ASSERT_TRUE(firewall.set_up(std::span(&kept, 1), known).ok());
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_THAT(sent()[0], HasSubstr("add element inet wicketry invalidated_seq_22 { 9 timeout 40s }\n"));
    EXPECT_THAT(sent()[0], Not(HasSubstr("delete set")));

    nft.events.clear();
    table_missing();
    const PortPlan made = port_plan(443, Verdict::drop, 16, 50);
    ASSERT_TRUE(firewall.set_up(std::span(&made, 1), known).ok());
    EXPECT_THAT(nft.events,
                Contains(HasSubstr("add set inet wicketry invalidated_seq_443 { typeof tcp sequence; size 17; "
                                   "timeout 50s; gc-interval 100s; }\n"
                                   "add element inet wicketry invalidated_seq_443 { 11 timeout 50s }\n")));
}

// A spent set larger than planned was sized for codes carried into it: more
// room admits nothing, so it stays, codes and all, while a smaller one goes.
TEST_F(FirewallTest, ASpentSetLargerThanPlannedIsKeptAndASmallerOneReplaced) {
    const auto spent_sized = [](const std::string& size) {
        return edited(fixture("table_two_ports.txt"),
                      "invalidated_seq_22 { # handle 3\n\t\ttypeof tcp sequence\n\t\tsize 16",
                      "invalidated_seq_22 { # handle 3\n\t\ttypeof tcp sequence\n\t\tsize " + size);
    };
    const PortPlan plan = port_plan(22, Verdict::drop, 16, 50);
    for (const auto& [size, replaced] : {std::pair{"40", false}, std::pair{"8", true}}) {
        nft.events.clear();
        table_listed(spent_sized(size));
        ASSERT_EQ(set_up_one(firewall, plan), Result<void>());
        EXPECT_EQ(sent()[0].find("delete set inet wicketry invalidated_seq_22") != std::string::npos, replaced)
            << "spent set of size " << size;
        const auto listed = parse_table_listing(spent_sized(size));
        const auto judged = compare_ports(&listed, std::span(&plan, 1));
        ASSERT_EQ(judged.size(), 1u);
        EXPECT_EQ(judged[0].intact(), !replaced) << "repair and status judge alike";
    }
}

// A flushed spent set is still declared as planned; the repair sees what it
// lost against what the daemon knows and adds that back alone.
TEST_F(FirewallTest, RepairPutsBackTheKnownCodesAnIntactSpentSetLost) {
    table_listed(fixture("table_two_ports.txt"));
    const std::vector<PortPlan> plans = {port_plan(22, Verdict::drop, 16, 50), port_plan(443, Verdict::reject, 16, 50)};
    const std::vector<PortSpentCodes> known = {{22, {{7, 30}, {12, 45}}}};
    const auto repaired = firewall.repair(plans, known);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
    EXPECT_THAT(repaired->ports, IsEmpty()) << "nothing but codes was missing";
    EXPECT_THAT(sent(), ElementsAre("add element inet wicketry invalidated_seq_22 { 12 timeout 45s }"));
    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre("Restored port 22: spent codes"));

    // Beside a port that needs mending the codes go back all the same.
    nft.events.clear();
    table_listed(edited(fixture("table_two_ports.txt"), "\t\treject # handle 20\n", ""));
    ASSERT_TRUE(firewall.repair(plans, known).has_value());
    EXPECT_THAT(sent(), Contains(HasSubstr("add element inet wicketry invalidated_seq_22 { 12 timeout 45s }")));
    EXPECT_THAT(sent(), Contains(HasSubstr("add rule inet wicketry port_443 reject")));
}

// With what the daemon issued, an intact port's sets are held to it: a valid
// set keeps exactly the issued codes (one that would outlive its code goes
// back with its own life, a missing one is added), a spent set loses codes
// neither issued nor known spent. One WARN names the ports and counts, never a code.
TEST_F(FirewallTest, RepairHoldsIntactSetsToTheIssuedAndKnownCodes) {
    table_listed(fixture("table_two_ports.txt"));
    const std::vector<PortPlan> plans = {port_plan(22, Verdict::drop, 16, 50), port_plan(443, Verdict::reject, 16, 50)};
    const std::vector<PortSpentCodes> known = {{22, {{7, 49}}}};
    // 1 is listed with 34 s left: more than its 30 and the slack.
    const std::vector<PortValidCodes> issued = {{22, {{1, 30}, {22, 34}, {5, 40}}}, {443, {{9, 20}}}};
    const auto repaired = firewall.repair(plans, known, issued);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
    EXPECT_THAT(repaired->ports, IsEmpty()) << "nothing of the set-up was missing";
    EXPECT_THAT(repaired->foreign, ElementsAre(ForeignElements{22, 10}));
    EXPECT_THAT(sent(), ElementsAre("delete element inet wicketry valid_seq_22 { 1, 333, 4444, 55555, 666666, 7777777, "
                                    "88888888, 999999999, 4294967295 }\n"
                                    "add element inet wicketry valid_seq_22 { 1 timeout 30s, 5 timeout 40s }\n"
                                    "delete element inet wicketry invalidated_seq_22 { 4000000000 }\n"
                                    "add element inet wicketry valid_seq_443 { 9 timeout 20s }"));
    EXPECT_THAT(logs.at(spdlog::level::warn),
                ElementsAre("Removed set elements the daemon did not add: port 22 (10)",
                            "Restored port 22: valid codes", "Restored port 443: valid codes"));

    // Exactly what was issued: nothing to send, nothing to say.
    nft.events.clear();
    const auto said = logs.lines().size();
    const std::vector<PortValidCodes> as_listed = {{22,
                                                    {{1, 35},
                                                     {22, 35},
                                                     {333, 35},
                                                     {4444, 35},
                                                     {55555, 35},
                                                     {666666, 35},
                                                     {7777777, 35},
                                                     {88888888, 35},
                                                     {999999999, 35},
                                                     {4294967295, 40}}}};
    const std::vector<PortSpentCodes> spent = {{22, {{7, 49}, {4000000000, 19}}}};
    ASSERT_TRUE(firewall.repair(plans, spent, as_listed).has_value());
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(logs.lines().size(), said);
}

// A reuse pair is the daemon's when its code is spent (and the pair does not
// outlive it) or still valid, spent a moment ago; a made-anew valid set gets
// every issued code in the port's own transaction.
TEST_F(FirewallTest, RepairJudgesReusePairsAndFillsAValidSetMadeAnew) {
    const PortPlan plan{22, Verdict::drop, {16, 50, 100}, KnockLog::off, Hook::input, Reuse::from_source};
    const std::vector<PortSpentCodes> known = {{22, {{7, 30}}}};
    const std::vector<PortValidCodes> issued = {{22, {{8, 30}}}};
    table_listed(fixture("table_reuse.txt"));
    ASSERT_TRUE(firewall.repair(std::span(&plan, 1), known, issued).has_value());
    EXPECT_THAT(sent(), ElementsAre("add element inet wicketry valid_seq_22 { 8 timeout 30s }\n"
                                    "delete element inet wicketry reuse4_seq_22 { 192.0.2.7 . 4000000000 }\n"
                                    "delete element inet wicketry reuse6_seq_22 { 2001:db8::7 . 7 }\n"
                                    "add element inet wicketry invalidated_seq_22 { 7 timeout 30s }"));
    EXPECT_THAT(logs.at(spdlog::level::warn), Contains("Removed set elements the daemon did not add: port 22 (2)"));

    nft.events.clear();
    table_listed(edited(fixture("table_reuse.txt"), "set valid_seq_22 {", "set other {"));
    const auto repaired = firewall.repair(std::span(&plan, 1), known, issued);
    ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
    ASSERT_EQ(repaired->ports.size(), 1u);
    EXPECT_TRUE(repaired->ports[0].valid_set_recreated);
    EXPECT_THAT(sent(), Contains(AllOf(HasSubstr("add set inet wicketry valid_seq_22 {"),
                                       HasSubstr("add element inet wicketry valid_seq_22 { 8 timeout 30s }"))))
        << "in the transaction that makes the set";
}

// Same timeout, but one set of another size: only that set is replaced, and
// the other keeps its codes.
TEST_F(FirewallTest, SetUpReplacesOnlyTheSetThatDiffers) {
    table_listed(edited(fixture("table_two_ports.txt"), "size 16", "size 8"));  // valid_seq_22 only

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 50)), Result<void>());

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

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 50)), Result<void>());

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
    EXPECT_FALSE(set_up_one(firewall, port_plan(22, Verdict::drop, 8, 50)).has_value());
    EXPECT_EQ(nft.events.back(), "list table inet wicketry");
}

TEST_F(FirewallTest, SetUpStopsBetweenTransactionsWhenAsked) {
    table_missing();
    std::vector<PortPlan> plans;
    for (std::uint16_t port = 1000; port < 1300; ++port) plans.push_back({port, Verdict::drop, {16, 50, 100}});
    int asked = 0;

    const auto outcome = firewall.set_up(plans, {}, [&] { return ++asked > 1; });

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

// A rule of chain input that is no jump the daemon can read is named with its row.
TEST_F(FirewallTest, UnreadableRulesOfChainInputAreNamedOnceWithTheirRow) {
    table_listed(edited(fixture("table_two_ports.txt"), "tcp dport 443 jump port_443 # handle 21\n",
                        "tcp dport 443 jump port_443 # handle 21\n\t\ttcp dport 70000 jump port_443 # handle 22\n"));

    ASSERT_EQ(set_up_one(firewall, port_plan(443, Verdict::reject, 16, 50)), Result<void>());

    EXPECT_THAT(logs.at(spdlog::level::warn),
                ElementsAre("Rule in input chain contained unexpected value: \t\ttcp dport 70000 jump port_443 # "
                            "handle 22"));
}

TEST_F(FirewallTest, ClosingAPortSetsItsVerdictAloneAndDeletesItsSetsInOneTransaction) {
    table_listed(fixture("table_two_ports.txt"));
    const auto plan = port_plan(443, Verdict::reject, 16, 50);

    const auto withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::close);

    EXPECT_THAT(withdrawn.errors, IsEmpty());
    EXPECT_THAT(sent(), ElementsAre("\n"
                                    "            flush chain inet wicketry port_443;\n"
                                    "            add rule inet wicketry port_443 reject;\n"
                                    "        \n"
                                    "delete set inet wicketry valid_seq_443\n"
                                    "delete set inet wicketry invalidated_seq_443"));
}

TEST_F(FirewallTest, RemovingAPortDeletesEveryJumpOfThePortBeforeTheChain) {
    table_listed(edited(fixture("table_two_ports.txt"), "tcp dport 443 jump port_443 # handle 21\n",
                        "tcp dport 443 jump port_443 # handle 21\n\t\ttcp dport 22 jump port_22 # handle 22\n"));
    const auto plan = port_plan(22, Verdict::drop, 16, 50);

    const auto withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::remove);

    EXPECT_THAT(withdrawn.errors, IsEmpty());
    EXPECT_THAT(sent(), ElementsAre("delete rule inet wicketry input handle 14\n"
                                    "delete rule inet wicketry input handle 22\n"
                                    "delete chain inet wicketry port_22\n"
                                    "delete set inet wicketry valid_seq_22\n"
                                    "delete set inet wicketry invalidated_seq_22"));
}

TEST_F(FirewallTest, WithdrawalFailures) {
    const auto plan = port_plan(22, Verdict::drop, 16, 50);
    const auto closing =
        "\n            flush chain inet wicketry port_22;\n            add rule inet wicketry port_22 drop;\n        ";

    // A closing that fails deletes nothing: the sets stay while a rule may use them.
    const DaemonError no_chain = DaemonError::Nftables{"Error: No such file or directory\n"};
    table_listed(fixture("table_two_ports.txt"));
    nft.fail_containing = {{"add rule inet wicketry port_22 drop;", no_chain}};
    auto withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::close);
    ASSERT_EQ(withdrawn.errors.size(), 1u);
    EXPECT_EQ(withdrawn.errors[0].port, 22);
    EXPECT_EQ(withdrawn.errors[0].error, no_chain);
    EXPECT_EQ(nft.events.back(), closing);
    EXPECT_THAT(nft.events, Not(Contains("delete set inet wicketry valid_seq_22")));

    // A table that cannot be read back changes nothing; every port and the spent codes get its error.
    nft.events.clear();
    nft.fail_containing.clear();
    const DaemonError unreadable = DaemonError::Utf8Error{Utf8DecodeError{3, 1}, "list table inet wicketry"};
    nft.answer("list table inet wicketry", fail(unreadable));
    withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::remove);
    ASSERT_EQ(withdrawn.errors.size(), 1u);
    EXPECT_EQ(withdrawn.errors[0].error, unreadable);
    EXPECT_EQ(withdrawn.spent, Result<std::vector<PortSpentCodes>>(fail(unreadable)));
    EXPECT_EQ(nft.events.back(), "list table inet wicketry");

    // What is already gone is named in a warning and not deleted again.
    nft.events.clear();
    table_listed(edited(fixture("table_two_ports.txt"), "\tset valid_seq_22 {", "\tset other_22 {"));
    withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::close);
    EXPECT_THAT(withdrawn.errors, IsEmpty());
    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre("Port 22 was already partly gone: set valid_seq_22"));
    EXPECT_THAT(sent(), ElementsAre(std::string(closing) + "\ndelete set inet wicketry invalidated_seq_22"));
}

TEST_F(FirewallTest, PassAddsACodeInDecimalWithItsTimeout) {
    const std::vector<Code> code = {{22, 0xDEADBEEF, 35}};
    EXPECT_THAT(firewall.allow_all(code).failures, IsEmpty());
    EXPECT_THAT(nft.events, ElementsAre("add element inet wicketry valid_seq_22 { 3735928559 timeout 35s }"));
    EXPECT_EQ(nft.contexts_made, 1);

    const std::vector<Code> refused = {{7, 0, 1}};
    nft.answer("add element inet wicketry valid_seq_7 { 0 timeout 1s }", nft_error("Error: No such file\n"));
    const auto outcome = firewall.allow_all(refused);
    ASSERT_EQ(outcome.failures.size(), 1u);
    EXPECT_EQ(outcome.failures[0].code, refused[0]);
    EXPECT_EQ(outcome.failures[0].error, DaemonError(DaemonError::Nftables{"Error: No such file\n"}));
}

TEST_F(FirewallTest, PassOfCodesWithTimeoutZeroDoesNothing) {
    const std::vector<Code> codes = {{22, 1, 0}, {443, 2, 0}};
    const auto outcome = firewall.allow_all(codes);
    EXPECT_THAT(outcome.failures, IsEmpty());
    EXPECT_EQ(outcome.codes_done, codes.size());
    EXPECT_EQ(nft.contexts_made, 0);
    EXPECT_THAT(nft.events, IsEmpty());
}

// The ports an earlier run left, from the listing set-up reads: by chain, set
// or jump, whichever is still there; also when no port is planned.
TEST_F(FirewallTest, SetUpFindsThePortsBeyondThePlansByTheirChainsSetsAndJumps) {
    const auto p22 = port_plan(22, Verdict::drop, 8, 50);
    const auto p443 = port_plan(443, Verdict::drop, 8, 50);
    const auto intact = fixture("table_two_ports.txt");
    struct Case {
        std::string listing;
        std::vector<PortPlan> plans;
        std::vector<std::uint16_t> beyond;
    };
    const std::vector<Case> cases = {
        {intact, {p22, p443}, {}},
        {intact, {p22}, {443}},
        {intact, {}, {22, 443}},
        // Only a set, or only a jump, is enough to name the port.
        {edited(edited(intact, "chain port_443 {", "chain other {"), "jump port_443", "jump other"), {p22}, {443}},
        {edited(intact, "\tset valid_seq_22 {", "\tset valid_seq_80 {"), {p22, p443}, {80}},
        {edited(intact, "tcp dport 443 jump port_443", "tcp dport 8080 jump port_443"), {p22, p443}, {8080}},
    };
    for (const auto& c : cases) {
        table_listed(c.listing);
        EXPECT_EQ(firewall.set_up(c.plans).beyond, c.beyond) << c.listing;
    }
    table_missing();
    const auto outcome = firewall.set_up(std::vector<PortPlan>{p22});
    EXPECT_TRUE(outcome.ok());
    EXPECT_THAT(outcome.beyond, IsEmpty());
}

TEST_F(FirewallTest, DeleteAllDeletesTheTable) {
    ASSERT_TRUE(firewall.delete_all().has_value());
    EXPECT_THAT(nft.events, ElementsAre("delete table inet wicketry"));
}

// A failed deletion counts as done only when the list of tables proves the
// table gone; a table that may still be there is the deletion's failure.
TEST_F(FirewallTest, DeleteAllCallsTheTableGoneOnlyWhenItIsReallyAbsent) {
    const auto refused = nft_error("Error: Operation not permitted\n");
    nft.answer("delete table inet wicketry", refused);
    struct Case {
        Result<std::string> tables;
        Result<void> outcome;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {std::string("table inet other\n"), {}, {"Table inet wicketry is already gone, nothing to delete"}},
        {std::string("table inet other\ntable inet wicketry\n"), refused, {}},
        {nft_error("Error: Operation not permitted\n"), refused, {}},
    };
    for (const auto& c : cases) {
        const auto earlier = logs.at(spdlog::level::warn).size();
        nft.answer("list tables inet", c.tables);
        EXPECT_EQ(firewall.delete_all(), c.outcome);
        const auto warned = logs.at(spdlog::level::warn);
        EXPECT_EQ(std::vector<std::string>(warned.begin() + static_cast<std::ptrdiff_t>(earlier), warned.end()),
                  c.warnings);
    }
}

// Only a table the list of tables does not name is missing: a listing that
// fails for another reason (no capability) fails the operation instead of
// reading as "nothing installed".
TEST_F(FirewallTest, AnUnlistableTableThatStillExistsFailsTheOperation) {
    const auto refused = nft_error("Error: Operation not permitted\n");
    nft.answer("list table inet wicketry", refused);
    nft.answer("list tables inet", std::string("table inet wicketry\n"));
    const auto plan = port_plan(22, Verdict::drop, 8, 50);
    EXPECT_EQ(set_up_one(firewall, plan), refused);
    EXPECT_EQ(firewall.repair(std::span(&plan, 1)).error(), refused.error());
    const auto withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::close);
    ASSERT_EQ(withdrawn.errors.size(), 1u);
    EXPECT_EQ(withdrawn.errors[0].error, refused.error());
    EXPECT_THAT(logs.at(spdlog::level::warn), IsEmpty());
}

TEST(FirewallWithoutContexts, EveryOperationReportsTheFactoryError) {
    int asked = 0;
    Firewall firewall([&asked]() -> Result<std::unique_ptr<Context>> {
        ++asked;
        return fail(DaemonError::Nftables{"Unable to create nftables context"});
    });
    const DaemonError expected = DaemonError::Nftables{"Unable to create nftables context"};
    const auto plan = port_plan(22, Verdict::drop, 8, 50);
    const std::vector<Code> codes = {{22, 1, 35}, {22, 2, 35}};
    const std::vector<PortSpentCodes> spent = {{22, {{7, 30}}}};
    const std::vector<std::uint16_t> ports = {22};

    EXPECT_EQ(set_up_one(firewall, plan), Result<void>(fail(expected)));
    const auto pass = firewall.allow_all(codes);
    ASSERT_EQ(pass.failures.size(), 2u);
    EXPECT_EQ(pass.failures[1].code, codes[1]);
    EXPECT_EQ(pass.failures[1].error, expected);
    const auto withdrawn = firewall.withdraw(std::span(&plan, 1), Withdrawal::close);
    ASSERT_EQ(withdrawn.errors.size(), 1u);
    EXPECT_EQ(withdrawn.errors[0].error, expected);
    EXPECT_EQ(withdrawn.spent, Result<std::vector<PortSpentCodes>>(fail(expected)));
    const auto repaired = firewall.repair(std::span(&plan, 1));
    ASSERT_FALSE(repaired.has_value());
    EXPECT_EQ(repaired.error(), expected);
    EXPECT_EQ(firewall.spent_codes(ports), Result<std::vector<PortSpentCodes>>(fail(expected)));
    EXPECT_EQ(firewall.add_spent_codes(spent), Result<void>(fail(expected)));
    EXPECT_EQ(firewall.delete_all(), Result<void>(fail(expected)));
    EXPECT_EQ(asked, 7);
}

}  // namespace
}  // namespace wicketry::nft
