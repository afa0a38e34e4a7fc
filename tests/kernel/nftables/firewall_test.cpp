// The firewall operations against the real kernel: every transition of a
// port's ruleset, checked by what nft lists afterwards and by the commands
// that were sent. Each test runs in a network namespace of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "nftables/commands.hpp"
#include "nftables/comparison.hpp"
#include "nftables/firewall.hpp"
#include "nftables/knock_log.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/table_listing.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/nft_cli.hpp"
#include "wicketry_test/port_plan.hpp"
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
using wicketry::test_support::port_plan;
using wicketry::test_support::set_up_one;

// What `nft -T list table inet wicketry` shows for one port in its normal state.
std::string normal_table(std::uint16_t port, std::uint64_t size, std::uint64_t timeout, const char* verdict) {
    return fmt::format(
        "table inet wicketry {{\n"
        "\tset valid_seq_{0} {{\n"
        "\t\ttypeof tcp sequence\n"
        "\t\tsize {1}\n"
        "\t\ttimeout {2}s\n"
        "\t\tgc-interval {3}s\n"
        "\t}}\n"
        "\n"
        "\tset invalidated_seq_{0} {{\n"
        "\t\ttypeof tcp sequence\n"
        "\t\tsize {1}\n"
        "\t\ttimeout {2}s\n"
        "\t\tgc-interval {3}s\n"
        "\t}}\n"
        "\n"
        "\tchain port_{0} {{\n"
        "\t\tct state established accept\n"
        "\t\ttcp flags rst,ack accept\n"
        "\t\ttcp flags != syn / fin,syn reject with tcp reset\n"
        "\t\ttcp sequence @invalidated_seq_{0} {4}\n"
        "\t\ttcp sequence @valid_seq_{0} add @invalidated_seq_{0} {{ tcp sequence }} log prefix \"wicketry spend "
        "{0}\" group 30569 accept\n"
        "\t\t{4}\n"
        "\t}}\n"
        "\n"
        "\tchain input {{\n"
        "\t\ttype filter hook input priority 20; policy accept;\n"
        "\t\ttcp dport {0} jump port_{0}\n"
        "\t}}\n"
        "}}\n",
        port, size, timeout, 2 * timeout, verdict);
}

std::string listed_table() { return nft_cli("-T list table inet wicketry").output; }

// The header rows of table, sets and chains with their handles: a replaced
// set or chain shows up as a new handle.
std::vector<std::string> object_handles() {
    std::vector<std::string> rows;
    std::istringstream listing(nft_cli("-a list table inet wicketry").output);
    for (std::string row; std::getline(listing, row);)
        if (row.find("{ # handle") != std::string::npos) rows.push_back(row);
    return rows;
}

// Where `cmd` was sent, as an offset into everything sent in order: a command
// inside a batch counts at its place in that batch.
std::ptrdiff_t position(const std::vector<std::string>& commands, const std::string& cmd) {
    std::string sent;
    for (const auto& command : commands) sent += command + '\n';
    const auto at = sent.find(cmd);
    return at == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(at);
}

class FirewallKernel : public ::testing::Test {
protected:
    void SetUp() override { wicketry::test_support::enter_fresh_netns(); }

    // Codes go through libnftables, so that the recorder sees them.
    Recorder recorder;
    Firewall firewall{recorder.factory()};

    std::vector<CodeFailure> allow(std::vector<Code> codes) { return firewall.allow_all(codes).failures; }
};

TEST_F(FirewallKernel, FirstSetUpInstallsTheNormalStateWithSetsOfSizeS) {
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 50)), Result<void>());
    EXPECT_EQ(listed_table(), normal_table(22, 16, 50, "drop"));
    EXPECT_EQ(position(recorder.commands, commands::closing_buffer(22, Verdict::drop)), -1);
}

// Two keys: S = 2 × (10 / 30 + 8) = 16. The second set-up must find both sets
// ready, so the port is never closed and nothing is re-created.
TEST_F(FirewallKernel, RepeatedSetUpWithUnchangedTimeoutNeitherClosesNorReplaces) {
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 50)), Result<void>());
    ASSERT_THAT(allow({{22, 12345, 35}}), IsEmpty());
    const auto handles = object_handles();
    recorder.commands.clear();

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 16, 50)), Result<void>());

    EXPECT_EQ(position(recorder.commands, commands::closing_buffer(22, Verdict::drop)), -1);
    EXPECT_FALSE(recorder.ran_containing("add set")) << fmt::format("{}", fmt::join(recorder.commands, "\n"));
    EXPECT_FALSE(recorder.ran_containing("delete"));
    EXPECT_EQ(position(recorder.commands, commands::add_jump_rule(ruleset::input_chain, 22)), -1);
    EXPECT_EQ(object_handles(), handles);
    // Same declaration, the earlier code flushed, still one jump rule.
    EXPECT_EQ(listed_table(), normal_table(22, 16, 50, "drop"));
}

TEST_F(FirewallKernel, SetUpWithAChangedTimeoutClosesThenReplacesBothSets) {
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::reject, 8, 50)), Result<void>());
    const auto handles = object_handles();
    recorder.commands.clear();

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::reject, 16, 70)), Result<void>());

    const auto closing = position(recorder.commands, commands::closing_buffer(22, Verdict::reject));
    const auto replace_valid = position(recorder.commands, commands::replace_set("valid_seq_22", {16, 70, 140}));
    const auto replace_used = position(recorder.commands, commands::replace_set("invalidated_seq_22", {16, 70, 140}));
    const auto body = position(recorder.commands, commands::body_buffer({22, Verdict::reject, {16, 70, 140}}));
    ASSERT_NE(closing, -1);
    EXPECT_LT(closing, replace_valid);
    EXPECT_LT(replace_valid, replace_used);
    EXPECT_LT(replace_used, body);
    EXPECT_EQ(listed_table(), normal_table(22, 16, 70, "reject"));
    EXPECT_NE(object_handles(), handles);
}

// Six keys: S = 6 × (10 / 30 + 8) = 48. Each key has a code for the current
// and for the previous window, and all twelve must fit into the set.
TEST_F(FirewallKernel, SetsOfAPortWithSixKeysHoldAllTwelveCodes) {
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 48, 50)), Result<void>());
    std::vector<Code> codes;
    for (std::uint32_t code = 0; code < 12; ++code) codes.push_back({22, 4000000000u + code, 35});
    ASSERT_THAT(allow(codes), IsEmpty());

    const auto listing = nft_cli("-T list set inet wicketry valid_seq_22").output;
    EXPECT_THAT(listing, HasSubstr("size 48\n"));
    const std::regex element(R"(40000000\d\d timeout 35s expires \d+s)");
    EXPECT_EQ(std::distance(std::sregex_iterator(listing.begin(), listing.end(), element), std::sregex_iterator()), 12);
}

TEST_F(FirewallKernel, ClosedPortComesBackToNormalWithoutClosingAgain) {
    const auto plan = port_plan(22, Verdict::reject, 16, 50);
    ASSERT_EQ(set_up_one(firewall, plan), Result<void>());
    ASSERT_THAT(firewall.withdraw(std::span(&plan, 1), Withdrawal::close).errors, IsEmpty());

    const std::string closed =
        "table inet wicketry {\n"
        "\tchain port_22 {\n"
        "\t\treject\n"
        "\t}\n"
        "\n"
        "\tchain input {\n"
        "\t\ttype filter hook input priority 20; policy accept;\n"
        "\t\ttcp dport 22 jump port_22\n"
        "\t}\n"
        "}\n";
    EXPECT_EQ(listed_table(), closed);

    // The sets are gone now: closing once more only says so.
    test_support::LogCapture log;
    EXPECT_THAT(firewall.withdraw(std::span(&plan, 1), Withdrawal::close).errors, IsEmpty());
    EXPECT_THAT(log.at(spdlog::level::warn),
                ElementsAre("Port 22 was already partly gone: set valid_seq_22, set invalidated_seq_22"));
    EXPECT_EQ(listed_table(), closed);

    recorder.commands.clear();
    ASSERT_EQ(set_up_one(firewall, plan), Result<void>());
    EXPECT_EQ(position(recorder.commands, commands::closing_buffer(22, Verdict::reject)), -1);
    EXPECT_EQ(listed_table(), normal_table(22, 16, 50, "reject"));
}

// The knock log's body as nft lists it back: counters on the three decisions,
// each logging to the group with its outcome and port.
TEST_F(FirewallKernel, KnockLogBodyCountsAndLogsAndTurnsOffAgain) {
    const PortPlan logging{22, Verdict::reject, {8, 50, 100}, KnockLog::on};
    ASSERT_FALSE(firewall.set_up(std::span(&logging, 1)).error);

    auto logged = normal_table(22, 8, 50, "reject");
    const auto rules_at = logged.find("\t\tct state established accept\n");
    const auto rules_end = logged.find("\t}", rules_at);
    logged.replace(rules_at, rules_end - rules_at,
                   "\t\tct state established accept\n"
                   "\t\ttcp flags rst,ack accept\n"
                   "\t\ttcp flags != syn / fin,syn reject with tcp reset\n"
                   "\t\ttcp sequence @invalidated_seq_22 counter packets 0 bytes 0 limit rate 5/second log prefix "
                   "\"wicketry replay 22\" group 30569\n"
                   "\t\ttcp sequence @invalidated_seq_22 reject\n"
                   "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter packets 0 bytes 0 "
                   "log prefix \"wicketry admit 22\" group 30569 accept\n"
                   "\t\tct state new counter packets 0 bytes 0 limit rate 5/second log prefix \"wicketry refuse 22\" "
                   "group 30569\n"
                   "\t\treject\n");
    EXPECT_EQ(listed_table(), logged);
    // What status compares a chain with is what the body command installs.
    const auto listing = parse_table_listing(listed_table());
    ASSERT_NE(listing.chain("port_22"), nullptr);
    std::vector<std::string> rules;
    for (const auto& rule : listing.chain("port_22")->rules) rules.push_back(without_counter_values(rule.text));
    std::vector<std::string> described;
    for (const auto& rule : ruleset::port_rules(logging)) described.push_back(rule.text);
    EXPECT_EQ(rules, described);

    // The chain is as the plan wants it: a second set-up leaves it be.
    EXPECT_EQ(compare_ports(&listing, std::span(&logging, 1)).front().what, std::vector<std::string>{});

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::reject, 8, 50)), Result<void>());
    EXPECT_EQ(listed_table(), normal_table(22, 8, 50, "reject"));
}

// With reuse from the knocking address: a set per family of address and code
// beside the two sets, the rules that admit again before the spent check and
// record the address before the code is spent. A reload that replaces the sets
// keeps the recorded pairs; turned off, the port is what it always was, and a
// withdrawal takes the reuse sets with the others.
TEST_F(FirewallKernel, ReuseFromSourceAddsItsSetsAndRulesAndLeavesNoTraceWhenOff) {
    auto reuse = port_plan(22, Verdict::drop, 8, 50);
    reuse.reuse = Reuse::from_source;
    ASSERT_EQ(set_up_one(firewall, reuse), Result<void>());

    auto expected = normal_table(22, 8, 50, "drop");
    const auto reuse_set = [](std::string_view family, std::string_view source, std::uint64_t timeout) {
        return fmt::format(
            "\tset reuse{0}_seq_22 {{\n\t\ttypeof {1} saddr . tcp sequence\n\t\tsize 8\n\t\ttimeout {2}s\n"
            "\t\tgc-interval {3}s\n\t}}\n\n",
            family, source, timeout, 2 * timeout);
    };
    expected.insert(expected.find("\tchain port_22"), reuse_set("4", "ip", 50) + reuse_set("6", "ip6", 50));
    const auto with_reuse_rules = [](std::string table) {
        const std::string spent = "\t\ttcp sequence @invalidated_seq_22 drop\n";
        table.replace(table.find(spent), spent.size(),
                      "\t\tip saddr . tcp sequence @reuse4_seq_22 accept\n"
                      "\t\tip6 saddr . tcp sequence @reuse6_seq_22 accept\n" +
                          spent +
                          "\t\ttcp sequence @valid_seq_22 add @reuse4_seq_22 { ip saddr . tcp sequence }\n"
                          "\t\ttcp sequence @valid_seq_22 add @reuse6_seq_22 { ip6 saddr . tcp sequence }\n");
        return table;
    };
    EXPECT_EQ(listed_table(), with_reuse_rules(expected));
    auto listing = parse_table_listing(listed_table());
    EXPECT_THAT(listing.all_unexpected_rows(), IsEmpty());
    EXPECT_EQ(compare_ports(&listing, std::span(&reuse, 1)).front().what, std::vector<std::string>{});

    // Self-repair: a reuse set dropped with the rules that named it comes back, and the body with it.
    ASSERT_EQ(nft_cli("'flush chain inet wicketry port_22; delete set inet wicketry reuse6_seq_22'").status, 0);
    const auto repaired = firewall.repair(std::span(&reuse, 1));
    ASSERT_TRUE(repaired.has_value());
    ASSERT_EQ(repaired->ports.size(), 1u);
    EXPECT_EQ(repaired->ports[0].restored, (std::vector<std::string>{"chain port_22", "set reuse6_seq_22"}));
    EXPECT_EQ(listed_table(), with_reuse_rules(expected));

    // A longer timeout replaces every set; an address's reuse of a code lives on.
    ASSERT_EQ(nft_cli("'add element inet wicketry reuse6_seq_22 { 2001:db8::5 . 77 timeout 40s }'").status, 0);
    auto longer = reuse;
    longer.sets = {8, 70, 140};
    ASSERT_EQ(set_up_one(firewall, longer), Result<void>());
    listing = parse_table_listing(nft_cli("-T list table inet wicketry").output);
    const auto* v6 = listing.set("reuse6_seq_22");
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->timeout, 70u);
    ASSERT_EQ(v6->elements.size(), 1u);
    EXPECT_EQ(v6->elements[0].source, "2001:db8::5");
    EXPECT_EQ(v6->elements[0].value, 77u);
    EXPECT_LE(v6->elements[0].timeout.value_or(0), 40u);
    EXPECT_EQ(compare_ports(&listing, std::span(&longer, 1)).front().what, std::vector<std::string>{});

    // Off: exactly the table of a port that never had it.
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 8, 70)), Result<void>());
    EXPECT_EQ(listed_table(), normal_table(22, 8, 70, "drop"));

    // On again, then closed: the chain holds the verdict, no set is left.
    ASSERT_EQ(set_up_one(firewall, longer), Result<void>());
    ASSERT_THAT(firewall.withdraw(std::span(&longer, 1), Withdrawal::close).errors, IsEmpty());
    EXPECT_THAT(listed_table(), Not(HasSubstr("set ")));
}

// The daemon reads what the kernel's limit kept out of the knock log from the
// counter of the rule that logs each outcome.
TEST_F(FirewallKernel, KnockLogCounterIsTheCounterOfTheRuleThatLogsTheOutcome) {
    const PortPlan logging{22, Verdict::reject, {8, 50, 100}, KnockLog::on};
    ASSERT_FALSE(firewall.set_up(std::span(&logging, 1)).error);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    // A SYN without a knock, refused by the reject verdict. The first refusal can reach the
    // socket while connect holds it and count only as a soft error: then the SYN is sent again.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(22);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(fd);

    using Counter = Result<std::optional<std::uint64_t>>;
    std::smatch refused;
    const auto chain = nft_cli("list chain inet wicketry port_22").output;
    ASSERT_TRUE(std::regex_search(chain, refused, std::regex(R"(ct state new counter packets (\d+) )"))) << chain;
    ASSERT_GE(std::stoull(refused[1]), 1u);
    EXPECT_EQ(firewall.knock_log_counter(22, KnockOutcome::refused), Counter(std::stoull(refused[1])));
    EXPECT_EQ(firewall.knock_log_counter(22, KnockOutcome::replayed), Counter(0));
    EXPECT_EQ(firewall.knock_log_counter(22, KnockOutcome::admitted), Counter(0));

    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::reject, 8, 50)), Result<void>());
    EXPECT_EQ(firewall.knock_log_counter(22, KnockOutcome::refused), Counter(std::nullopt));
    EXPECT_FALSE(firewall.knock_log_counter(23, KnockOutcome::refused).has_value()) << "no chain port_23";
}

// A port guarded for forwarded connections is jumped to from a prerouting
// chain before destination NAT, and from there only; moved back, the table is
// exactly what it is for a port that never had the setting.
TEST_F(FirewallKernel, APortOnPreroutingMovesItsJumpAndTheChainGoesWithTheLastSuchPort) {
    auto forwarded = port_plan(8443, Verdict::reject, 8, 50);
    forwarded.hook = Hook::prerouting;
    ASSERT_TRUE(firewall.set_up(std::span(&forwarded, 1)).ok());

    auto expected = normal_table(8443, 8, 50, "reject");
    const std::string input_jump = "\t\ttcp dport 8443 jump port_8443\n";
    expected.replace(expected.find(input_jump), input_jump.size(), "");
    expected.insert(expected.rfind('}'),
                    "\n"
                    "\tchain prerouting {\n"
                    "\t\ttype filter hook prerouting priority dstnat - 10; policy accept;\n"
                    "\t\ttcp dport 8443 jump port_8443\n"
                    "\t}\n");
    EXPECT_EQ(listed_table(), expected);
    const auto listing = parse_table_listing(listed_table());
    EXPECT_EQ(compare_ports(&listing, std::span(&forwarded, 1)).front().what, std::vector<std::string>{});

    // Closed and sealed, the port keeps its one jump, from prerouting.
    ASSERT_THAT(firewall.withdraw(std::span(&forwarded, 1), Withdrawal::close).errors, IsEmpty());
    ASSERT_THAT(firewall.withdraw(std::span(&forwarded, 1), Withdrawal::seal).errors, IsEmpty());
    const auto closed = nft_cli("list chain inet wicketry prerouting").output;
    EXPECT_THAT(closed, HasSubstr("tcp dport 8443 jump port_8443"));
    EXPECT_THAT(nft_cli("list chain inet wicketry input").output, Not(HasSubstr("jump")));

    // Without the setting: the listing of a port that never had it.
    ASSERT_EQ(set_up_one(firewall, port_plan(8443, Verdict::reject, 8, 50)), Result<void>());
    EXPECT_EQ(listed_table(), normal_table(8443, 8, 50, "reject"));
}

// nft flush ruleset takes the prerouting chain with everything else; repair
// makes it anew with the port's jump in it, and no jump in input.
TEST_F(FirewallKernel, RepairRestoresThePreroutingChainAfterAFlushOfTheRuleset) {
    auto forwarded = port_plan(8443, Verdict::drop, 8, 50);
    forwarded.hook = Hook::prerouting;
    ASSERT_TRUE(firewall.set_up(std::span(&forwarded, 1)).ok());
    const auto installed = listed_table();
    for (const auto* damage : {"flush ruleset", "delete chain inet wicketry prerouting",
                               "add rule inet wicketry input tcp dport 8443 jump port_8443"}) {
        ASSERT_EQ(nft_cli(damage).status, 0) << damage;
        const auto repaired = firewall.repair(std::span(&forwarded, 1));
        ASSERT_TRUE(repaired.has_value()) << damage;
        EXPECT_THAT(repaired->ports, Not(IsEmpty())) << damage;
        EXPECT_EQ(listed_table(), installed) << damage;
    }
}

// A foreign rule whose comment holds a brace must be read as one rule: else
// the rows after it vanish from the reading, the wrong handle is deleted and
// the foreign accept stays in front of the jumps.
TEST_F(FirewallKernel, RepairRemovesAForeignRuleWhoseCommentHoldsABrace) {
    const std::vector<PortPlan> plans = {port_plan(22, Verdict::drop, 8, 50), port_plan(8080, Verdict::drop, 8, 50)};
    ASSERT_TRUE(firewall.set_up(plans).ok());
    const auto installed = listed_table();
    for (const auto* comment : {R"('"{"')", R"('"}"')"}) {
        ASSERT_EQ(
            nft_cli(fmt::format("insert rule inet wicketry input tcp dport 8080 accept comment {}", comment)).status,
            0);
        const auto repaired = firewall.repair(plans);
        ASSERT_TRUE(repaired.has_value()) << comment;
        EXPECT_EQ(listed_table(), installed) << comment;
    }
}

TEST_F(FirewallKernel, RemovingAPortDeletesBothOfItsJumpRulesBeforeItsChain) {
    const std::vector<PortPlan> plans = {port_plan(22, Verdict::drop, 8, 50), port_plan(443, Verdict::drop, 8, 50)};
    ASSERT_TRUE(firewall.set_up(plans).ok());
    ASSERT_EQ(nft_cli("add rule inet wicketry input tcp dport 22 jump port_22").status, 0);
    recorder.commands.clear();

    ASSERT_THAT(firewall.withdraw(std::span(plans).first(1), Withdrawal::remove).errors, IsEmpty());

    // Both deletions may share a transaction with the chain's: they must come first in it.
    const std::string rule_deletion = "delete rule inet wicketry input handle ";
    std::string sent;
    for (const auto& command : recorder.commands) sent += command + '\n';
    std::vector<std::ptrdiff_t> deleted_rules;
    for (auto at = sent.find(rule_deletion); at != std::string::npos; at = sent.find(rule_deletion, at + 1))
        deleted_rules.push_back(static_cast<std::ptrdiff_t>(at));
    ASSERT_EQ(deleted_rules.size(), 2u);
    EXPECT_LT(deleted_rules.back(), position(recorder.commands, "delete chain inet wicketry port_22"));

    EXPECT_EQ(nft_cli("list chain inet wicketry input").output,
              "table inet wicketry {\n"
              "\tchain input {\n"
              "\t\ttype filter hook input priority 20; policy accept;\n"
              "\t\ttcp dport 443 jump port_443\n"
              "\t}\n"
              "}\n");
    const auto table = listed_table();
    EXPECT_THAT(table, Not(HasSubstr("_22")));
    EXPECT_THAT(table, HasSubstr("chain port_443 {"));
    EXPECT_THAT(table, HasSubstr("set invalidated_seq_443 {"));
}

// A table already gone is what deleting it wants: success, with a warning.
TEST_F(FirewallKernel, DeleteAllRemovesTheTableAndOnlyWarnsWhenItIsAlreadyGone) {
    const std::vector<PortPlan> plans = {port_plan(22, Verdict::drop, 8, 50), port_plan(443, Verdict::reject, 8, 50)};
    ASSERT_TRUE(firewall.set_up(plans).ok());

    ASSERT_EQ(firewall.delete_all(), Result<void>());
    EXPECT_EQ(nft_cli("list tables").output, "");

    test_support::LogCapture log;
    EXPECT_EQ(firewall.delete_all(), Result<void>());
    EXPECT_THAT(log.at(spdlog::level::warn), ElementsAre("Table inet wicketry is already gone, nothing to delete"));
}

TEST_F(FirewallKernel, PassAddsOneElementWithItsTimeout) {
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 8, 50)), Result<void>());
    ASSERT_THAT(allow({{22, 0xDEADBEEF, 35}}), IsEmpty());

    const auto listing = nft_cli("-T list set inet wicketry valid_seq_22").output;
    EXPECT_TRUE(std::regex_search(listing, std::regex(R"(elements = \{ 3735928559 timeout 35s expires \d+s \})")))
        << listing;
    EXPECT_THAT(nft_cli("list set inet wicketry invalidated_seq_22").output, Not(HasSubstr("elements")));
}

TEST_F(FirewallKernel, PassIntoAMissingSetReportsNftsError) {
    ASSERT_EQ(set_up_one(firewall, port_plan(22, Verdict::drop, 8, 50)), Result<void>());
    const auto cli = nft_cli("'add element inet wicketry valid_seq_23 { 1 timeout 35s }'");
    ASSERT_NE(cli.status, 0);
    const auto failures = allow({{23, 1, 35}});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, (Code{23, 1, 35}));
    EXPECT_EQ(failures[0].error, DaemonError(DaemonError::Nftables{cli.output}));
}

}  // namespace
}  // namespace wicketry::nft
