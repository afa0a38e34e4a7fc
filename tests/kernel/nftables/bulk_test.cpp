// The bulk firewall operations against the real kernel: passes that lose no
// code for another port's fault, spent codes that survive set-up, repair,
// withdrawal of what is already gone, and a thousand ports. Each test runs in
// a network namespace of its own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "nftables/comparison.hpp"
#include "nftables/firewall.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/table_listing.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/nft_cli.hpp"
#include "wicketry_test/recording_context.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry::nft {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test_support::Recorder;
using wicketry::test_support::nft_cli;

// Drives the firewall's operations on many ports or codes at once and judges them by what nft
// lists afterwards. A test states the wanted table as port plans, hands them to a Firewall, and
// may then alter the table behind its back with nft commands before it calls the next operation.
// The results are read back through a parsed listing, from which a set's codes or the differences
// from the plans are taken. The repair and withdrawal tests that use a Recorder also look at the
// commands sent, to count reads and rule out writes. The default parameters here are size 22,
// timeout 50 s and collection interval 100 s.
const SetParameters sets{22, 50, 100};

std::vector<PortPlan> plans_for(std::initializer_list<std::uint16_t> ports, SetParameters parameters = sets) {
    std::vector<PortPlan> plans;
    for (const auto port : ports) plans.push_back({port, Verdict::drop, parameters});
    return plans;
}

// A snapshot, read anew at each call: after another write a test has to list again, or it checks
// the old state.
TableListing listed() { return parse_table_listing(nft_cli("-a -T list table inet wicketry").output); }

// Sorted, because the kernel lists a set's elements in no promised order. A set that does not
// exist gives the same empty result as an empty one, so where the difference matters the set
// itself must be checked too.
std::vector<std::uint32_t> values(const TableListing& table, const std::string& set) {
    std::vector<std::uint32_t> found;
    if (const auto* listed_set = table.set(set))
        for (const auto& element : listed_set->elements) found.push_back(element.value);
    std::ranges::sort(found);
    return found;
}

// One "port: difference" string for each deviation from the plans. A port that is as planned adds
// nothing, so an empty result means that all the plans hold, and a failed check prints what is
// wrong with which port.
std::vector<std::string> discrepancies(std::span<const PortPlan> plans) {
    const auto table = listed();
    std::vector<std::string> words;
    for (const auto& found : compare_ports(&table, plans))
        for (const auto& word : found.what) words.push_back(fmt::format("{}: {}", found.port, word));
    return words;
}

class BulkKernel : public ::testing::Test {
protected:
    void SetUp() override { wicketry::test_support::enter_fresh_netns(); }
};

// The netlink batch fails as a whole; libnftables then finds exactly the
// missing set's codes, each with the error nft gives for that very command.
TEST_F(BulkKernel, PassLoadsEveryOtherPortsCodesWhenOnePortsValidSetIsGone) {
    Firewall firewall;
    const auto plans = plans_for({22, 443, 8080});
    ASSERT_TRUE(firewall.set_up(plans).ok());
    // The flush has to come first: the kernel refuses to delete a set that a rule still refers to.
    ASSERT_EQ(nft_cli("'flush chain inet wicketry port_443; delete set inet wicketry valid_seq_443'").status, 0);
    // The codes for the broken port stand in the middle, at indexes 2 and 3, so codes both before
    // and after the failure have to get through.
    const std::vector<Code> codes = {{22, 1, 35},  {22, 2, 35},   {443, 3, 35},
                                     {443, 4, 35}, {8080, 5, 35}, {8080, 6, 35}};

    const auto outcome = firewall.allow_all(codes);

    ASSERT_EQ(outcome.failures.size(), 2u);
    EXPECT_EQ(outcome.failures[0].code, codes[2]);
    EXPECT_EQ(outcome.failures[1].code, codes[3]);
    // The set is still gone, so running the same command by hand yields the very text that the
    // reported error must carry.
    const auto cli = nft_cli("'add element inet wicketry valid_seq_443 { 4 timeout 35s }'");
    ASSERT_NE(cli.status, 0);
    EXPECT_EQ(outcome.failures[1].error, DaemonError(DaemonError::Nftables{cli.output}));
    // Counts the codes dealt with, failed ones included: 6 here, though only 4 were loaded.
    EXPECT_EQ(outcome.codes_done, codes.size());
    const auto table = listed();
    EXPECT_THAT(values(table, "valid_seq_22"), ElementsAre(1, 2));
    EXPECT_THAT(values(table, "valid_seq_8080"), ElementsAre(5, 6));
}

TEST_F(BulkKernel, PassOfTenThousandCodesLoadsThemAllWithTheirTimeouts) {
    Firewall firewall;
    // Room for 20000 keeps the set's size from being what limits the 10000 codes.
    const auto plans = plans_for({22}, {20000, 50, 100});
    ASSERT_TRUE(firewall.set_up(plans).ok());
    std::vector<Code> codes;
    for (std::uint32_t i = 0; i < 10000; ++i) codes.push_back({22, 4000000000u + i, 35});

    const auto outcome = firewall.allow_all(codes);

    EXPECT_THAT(outcome.failures, IsEmpty());
    const auto listing = nft_cli("-T list set inet wicketry valid_seq_22").output;
    // The set's own timeout is 50 s, so 35 s can only have come from the code. The pattern ends at
    // whole seconds and still matches when milliseconds follow.
    const std::regex element(R"(\d+ timeout 35s expires \d+s)");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.begin(), listing.end(), element), std::sregex_iterator()),
              10000);
}

// A kept spent set keeps its codes; a replaced one gets the unexpired ones
// back with no more than their remaining lifetime, and room for them. The valid set is emptied,
// whether kept or replaced.
TEST_F(BulkKernel, SetUpKeepsSpentCodesAndCarriesThemIntoAReplacedSet) {
    Firewall firewall;
    ASSERT_TRUE(firewall.set_up(plans_for({22})).ok());
    // Only 88 has a timeout of its own; 77 takes the set's 50 s. The upper bounds checked after
    // the replacement, 50 and 20, follow from this.
    ASSERT_EQ(nft_cli("'add element inet wicketry invalidated_seq_22 { 77, 88 timeout 20s }'").status, 0);
    ASSERT_EQ(nft_cli("'add element inet wicketry valid_seq_22 { 99 timeout 30s }'").status, 0);

    ASSERT_TRUE(firewall.set_up(plans_for({22})).ok());
    auto table = listed();
    EXPECT_THAT(values(table, "invalidated_seq_22"), ElementsAre(77, 88));
    EXPECT_THAT(values(table, "valid_seq_22"), IsEmpty());

    // A replaced valid set is new, so empty without a flush.
    ASSERT_EQ(nft_cli("'add element inet wicketry valid_seq_22 { 99 timeout 30s }'").status, 0);
    // The size stays 22, but the timeout goes from 50 to 70, so the existing sets no longer fit
    // their declaration and must be replaced.
    const SetParameters longer{22, 70, 140};
    ASSERT_TRUE(firewall.set_up(plans_for({22}, longer)).ok());
    table = listed();
    ASSERT_TRUE(table.set("invalidated_seq_22")->declared_as(longer, Room::at_least));
    // Room for the two carried codes besides the plan's: they count until the collector removes them.
    EXPECT_EQ(table.set("invalidated_seq_22")->size, longer.size + 2);
    EXPECT_THAT(values(table, "invalidated_seq_22"), ElementsAre(77, 88));
    EXPECT_THAT(values(table, "valid_seq_22"), IsEmpty());
    for (const auto& element : table.set("invalidated_seq_22")->elements) {
        ASSERT_TRUE(element.timeout.has_value());
        // A code put back without its remaining time would start again with the new set's 70 s and
        // break these bounds.
        EXPECT_LE(*element.timeout, element.value == 77 ? 50u : 20u);
    }
    EXPECT_THAT(discrepancies(plans_for({22}, longer)), IsEmpty());
}

TEST_F(BulkKernel, RepairWritesNothingWhenIntactAndRestoresWhatWasDamaged) {
    Recorder recorder;
    Firewall firewall{recorder.factory()};
    const auto plans = plans_for({22, 443});
    ASSERT_TRUE(firewall.set_up(plans).ok());
    ASSERT_TRUE(firewall.allow_all(std::vector<Code>{{22, 1234, 35}}).failures.empty());
    ASSERT_EQ(nft_cli("'add element inet wicketry invalidated_seq_22 { 77 }'").status, 0);

    // Drops the set-up's commands, so that the recorder holds only what repair sends: on an intact
    // table, a single read.
    recorder.commands.clear();
    auto report = firewall.repair(plans);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->ports, IsEmpty());
    EXPECT_THAT(recorder.commands, ElementsAre("list table inet wicketry"));

    // The first and third edits hit what both ports share, the table and the input chain; the
    // second hits only port 22 and the fourth only 443. The third puts a foreign accept in front
    // of the jumps.
    for (const char* damage :
         {"'add table inet wicketry { flags dormant; }'", "'add rule inet wicketry port_22 tcp dport 22 accept'",
          "'insert rule inet wicketry input tcp dport 80 accept'",
          "'flush chain inet wicketry port_443; delete set inet wicketry valid_seq_443'"})
        ASSERT_EQ(nft_cli(damage).status, 0) << damage;

    test_support::LogCapture log;
    report = firewall.repair(plans);
    ASSERT_TRUE(report.has_value()) << report.error().debug();
    // Both ports report the shared damage. The last field is true just for 443, whose valid set
    // had to be created again and so has lost its codes.
    EXPECT_THAT(
        report->ports,
        ElementsAre(PortRepair{22, {"table dormant", "input chain", "chain port_22"}, false},
                    PortRepair{443, {"table dormant", "input chain", "chain port_443", "set valid_seq_443"}, true}));
    EXPECT_THAT(log.at(spdlog::level::warn),
                ElementsAre(::testing::StartsWith(
                                "Rule in input chain contained unexpected value: \t\ttcp dport 80 accept # handle "),
                            "Restored port 22: table dormant, input chain, chain port_22",
                            "Restored port 443: table dormant, input chain, chain port_443, set valid_seq_443"));
    EXPECT_THAT(discrepancies(plans), IsEmpty());
    const auto table = listed();
    // Unlike a set-up, repair does not empty a valid set that is still in place: port 22 keeps
    // 1234 although its chain was rebuilt.
    EXPECT_THAT(values(table, "valid_seq_22"), ElementsAre(1234));
    EXPECT_THAT(values(table, "invalidated_seq_22"), ElementsAre(77));

    // A second pass must find nothing to do; otherwise the restored state would not compare equal
    // to the plan and each repair would write again.
    recorder.commands.clear();
    ASSERT_TRUE(firewall.repair(plans).has_value());
    EXPECT_THAT(recorder.commands, ElementsAre("list table inet wicketry"));
}

// Closing or removing what is gone is a warning; sealing leaves every port
// closed whatever an earlier withdrawal did to it.
TEST_F(BulkKernel, WithdrawalOfWhatIsGoneWarnsAndSealClosesEveryPort) {
    Firewall firewall;
    const auto plans = plans_for({22, 443});
    ASSERT_TRUE(firewall.set_up(plans).ok());
    // Takes port 22 away completely, while 443 stays in its normal state, so the next withdrawal
    // meets one port of each kind.
    ASSERT_THAT(firewall.withdraw(plans_for({22}), Withdrawal::remove).errors, IsEmpty());

    test_support::LogCapture log;
    EXPECT_THAT(firewall.withdraw(plans, Withdrawal::close).errors, IsEmpty());
    EXPECT_THAT(
        log.at(spdlog::level::warn),
        ElementsAre("Port 22 was already partly gone: chain port_22, set valid_seq_22, set invalidated_seq_22"));
    EXPECT_EQ(port_chain_state(listed(), {443, Verdict::drop, {}}), ChainState::closed);

    EXPECT_THAT(firewall.withdraw(plans, Withdrawal::seal).errors, IsEmpty());
    const auto table = listed();
    EXPECT_EQ(port_chain_state(table, {22, Verdict::drop, {}}), ChainState::closed);
    EXPECT_EQ(port_chain_state(table, {443, Verdict::drop, {}}), ChainState::closed);
    EXPECT_THAT(table.sets, IsEmpty());
    std::vector<std::string> jumps;
    for (const auto& rule : table.chain("input")->rules) jumps.push_back(rule.text);
    // Port 443 kept its jump from the set-up. The jump for 22 was removed and then added again by
    // the seal, at the end of the chain, hence 443 before 22.
    EXPECT_THAT(jumps, ElementsAre("tcp dport 443 jump port_443", "tcp dport 22 jump port_22"));

    ASSERT_EQ(firewall.delete_all(), Result<void>());
    EXPECT_THAT(firewall.withdraw(plans, Withdrawal::close).errors, IsEmpty());
    EXPECT_THAT(log.at(spdlog::level::warn).back(), "Table inet wicketry is already gone, nothing to withdraw");
}

// At an exit the spent codes come from the listing the withdrawal reads
// anyway, taken before the sets go: one read-back, not two.
TEST_F(BulkKernel, WithdrawalReadsTheSpentCodesFromItsOwnListingBeforeTheSetsGo) {
    Recorder recorder;
    Firewall firewall{recorder.factory()};
    const auto plans = plans_for({22, 443});
    ASSERT_TRUE(firewall.set_up(plans).ok());
    // Two different timeouts show that each code comes back with its own remaining time: at most
    // 30 s for 77 and 20 s for 88.
    ASSERT_EQ(nft_cli("'add element inet wicketry invalidated_seq_22 { 77 timeout 30s, 88 timeout 20s }'").status, 0);

    recorder.commands.clear();
    const auto withdrawn = firewall.withdraw(plans, Withdrawal::close);
    EXPECT_THAT(withdrawn.errors, IsEmpty());
    const auto& spent = withdrawn.spent;

    ASSERT_TRUE(spent.has_value()) << spent.error().display();
    ASSERT_EQ(spent->size(), 2u);
    EXPECT_EQ((*spent)[0].port, 22);
    std::vector<std::uint32_t> codes;
    for (const auto& code : (*spent)[0].codes) {
        codes.push_back(code.seq);
        EXPECT_LE(code.remaining, code.seq == 77 ? 30u : 20u);
        EXPECT_GT(code.remaining, 0u);
    }
    std::ranges::sort(codes);
    EXPECT_THAT(codes, ElementsAre(77, 88));
    // A port whose spent set exists but is empty still has an entry, with no codes in it.
    EXPECT_EQ((*spent)[1], (PortSpentCodes{443, {}}));
    EXPECT_EQ(std::ranges::count(recorder.commands, std::string("list table inet wicketry")), 1);
    const auto table = listed();
    EXPECT_THAT(table.sets, IsEmpty());
    EXPECT_EQ(port_chain_state(table, {22, Verdict::drop, {}}), ChainState::closed);

    // With the sets gone there are no spent codes, and that is no error.
    const auto again = firewall.withdraw(plans, Withdrawal::close);
    ASSERT_TRUE(again.spent.has_value()) << again.spent.error().display();
    // No entry at all, not even an empty one as for 443 above, because neither port has a spent
    // set any more.
    EXPECT_THAT(*again.spent, IsEmpty());
    EXPECT_THAT(again.errors, IsEmpty());
}

// Ports 10000 to 10999, even ones with drop and odd ones with reject, so that a verdict given to
// the wrong neighbour shows up as a difference.
std::vector<PortPlan> thousand_ports(SetParameters parameters) {
    std::vector<PortPlan> plans;
    for (std::uint16_t port = 10000; port < 11000; ++port)
        plans.push_back({port, port % 2 == 0 ? Verdict::drop : Verdict::reject, parameters});
    return plans;
}

TEST_F(BulkKernel, ThousandPortsAreSetUpReplacedAndListedAsPlanned) {
    Firewall firewall;
    const auto plans = thousand_ports(sets);
    ASSERT_TRUE(firewall.set_up(plans).ok());
    EXPECT_THAT(discrepancies(plans), IsEmpty());
    const auto table = listed();
    // Two sets for each port make 2000; one chain for each port plus the input chain makes 1001.
    EXPECT_EQ(table.sets.size(), 2000u);
    EXPECT_EQ(table.chains.size(), 1001u);
    ASSERT_EQ(table.chain("input")->rules.size(), 1000u);
    for (std::size_t i = 0; i < plans.size(); ++i)
        EXPECT_EQ(table.chain("input")->rules[i].text, ruleset::jump_rule(plans[i].port));

    // Only the timeout and interval differ, which is enough to have every set replaced. The jumps
    // must be kept or exchanged, not doubled, so the input chain still has 1000 rules at the end.
    const auto replaced = thousand_ports({22, 70, 140});
    ASSERT_TRUE(firewall.set_up(replaced).ok());
    EXPECT_THAT(discrepancies(replaced), IsEmpty());
    EXPECT_EQ(listed().chain("input")->rules.size(), 1000u);
}

// Asked to stop, set-up ends between transactions: the ports done are whole,
// the others untouched.
TEST_F(BulkKernel, SetUpStoppedMidwayLeavesWholePortsOnly) {
    Firewall firewall;
    const auto plans = thousand_ports(sets);
    int asked = 0;
    // Answers no the first time and yes from the second on, so at least one transaction is
    // committed before set-up stops.
    const auto outcome = firewall.set_up(plans, {}, [&] { return ++asked > 1; });
    ASSERT_TRUE(outcome.interrupted);
    ASSERT_GT(outcome.ports_done, 0u);
    ASSERT_LT(outcome.ports_done, plans.size());
    // Ports are done in the order of the plans, so the count splits them into a finished front
    // part and an untouched rest.
    const auto done = std::span(plans).first(outcome.ports_done);
    EXPECT_THAT(discrepancies(done), IsEmpty());
    const auto table = listed();
    for (const auto& plan : std::span(plans).subspan(outcome.ports_done))
        ASSERT_EQ(table.chain(fmt::format("port_{}", plan.port)), nullptr) << plan.port;
}

}  // namespace
}  // namespace wicketry::nft
