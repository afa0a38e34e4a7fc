// What the firewall sends and what read-back expects come from one ruleset
// description. These cases prove that the two agree for every combination of
// options, without a kernel: the commands go to a model nft, and its listing
// must be exactly what compare_ports and port_chain_state call installed.
// (The kernel tier proves that nft itself lists the commands this way.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <regex>

#include "nftables/commands.hpp"
#include "nftables/comparison.hpp"
#include "nftables/firewall.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/table_listing.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/model_nft.hpp"

namespace wicketry::nft {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Options {
    Verdict verdict;
    KnockLog knock_log;
    Hook hook;
    Reuse reuse;
};

class RulesetAgreement : public ::testing::TestWithParam<Options> {
protected:
    std::vector<PortPlan> plans() const {
        const auto [verdict, log, hook, reuse] = GetParam();
        return {{22, verdict, {16, 50, 100}, log, hook, reuse}, {443, verdict, {24, 70, 140}, log, hook, reuse}};
    }

    // The base chain the plans jump from, and the one they must not.
    std::string_view own_chain() const { return ruleset::base_chain(GetParam().hook).name; }
    std::string_view other_chain() const {
        return ruleset::base_chain(GetParam().hook == Hook::input ? Hook::prerouting : Hook::input).name;
    }

    TableListing listed() const {
        const auto text = nft.listing();
        EXPECT_TRUE(text.has_value()) << "no table";
        return parse_table_listing(text.value_or(""));
    }

    void expect_installed(const std::vector<PortPlan>& wanted) const {
        const auto table = listed();
        EXPECT_THAT(table.all_unexpected_rows(), IsEmpty()) << *nft.listing();
        for (const auto& found : compare_ports(&table, wanted))
            EXPECT_TRUE(found.intact()) << "port " << found.port << ": "
                                        << fmt::format("{}", fmt::join(found.what, ", ")) << "\n"
                                        << *nft.listing();
        for (const auto& plan : wanted) EXPECT_EQ(port_chain_state(table, plan), ChainState::normal) << plan.port;
    }

    void expect_closed(const std::vector<PortPlan>& wanted) const {
        const auto table = listed();
        for (const auto& plan : wanted) {
            EXPECT_EQ(port_chain_state(table, plan), ChainState::closed) << plan.port << "\n" << *nft.listing();
            EXPECT_EQ(table.set(ruleset::valid_set_name(plan.port)), nullptr);
            EXPECT_EQ(table.set(ruleset::spent_set_name(plan.port)), nullptr);
            for (const auto& set : ruleset::reuse_sets(plan.port)) EXPECT_EQ(table.set(set.name), nullptr);
        }
    }

    void run(const std::string& damage) {
        auto context = nft.factory()();
        ASSERT_TRUE(context.has_value());
        ASSERT_TRUE((*context)->run_command(damage).has_value()) << damage;
    }

    test_support::LogCapture log;
    test_support::ModelNft nft;
    Firewall firewall{nft.factory()};
};

TEST_P(RulesetAgreement, SetUpInstallsWhatReadBackExpectsAndRepairFindsNothingToDo) {
    const auto wanted = plans();
    ASSERT_TRUE(firewall.set_up(wanted).ok());
    expect_installed(wanted);

    const auto sent = nft.statements.size();
    const auto repaired = firewall.repair(wanted);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_THAT(repaired->ports, IsEmpty());
    EXPECT_EQ(nft.statements.size(), sent);

    // A second set-up changes the body in place and keeps the sets.
    ASSERT_TRUE(firewall.set_up(wanted).ok());
    expect_installed(wanted);
}

TEST_P(RulesetAgreement, ClosedAndSealedPortsListAsClosedAndSetUpOpensThemAgain) {
    const auto wanted = plans();
    ASSERT_TRUE(firewall.set_up(wanted).ok());
    ASSERT_THAT(firewall.withdraw(wanted, Withdrawal::close).errors, IsEmpty());
    expect_closed(wanted);

    ASSERT_TRUE(firewall.set_up(wanted).ok());
    expect_installed(wanted);

    ASSERT_THAT(firewall.withdraw(wanted, Withdrawal::remove).errors, IsEmpty());
    ASSERT_THAT(firewall.withdraw(wanted, Withdrawal::seal).errors, IsEmpty());
    expect_closed(wanted);
    ASSERT_TRUE(firewall.set_up(wanted).ok());
    expect_installed(wanted);
}

TEST_P(RulesetAgreement, RepairRestoresEveryDamageToExactlyTheExpectedListing) {
    const auto wanted = plans();
    const auto own = own_chain();
    const auto other = other_chain();
    const auto other_declared = ruleset::base_chain(GetParam().hook == Hook::input ? Hook::prerouting : Hook::input);
    for (const auto& damage : {
             std::string("flush chain inet wicketry port_22"),
             std::string("add rule inet wicketry port_22 tcp dport 22 accept"),
             std::string("flush chain inet wicketry port_443; delete set inet wicketry valid_seq_443; add set inet "
                         "wicketry valid_seq_443 { typeof tcp "
                         "sequence; size 8; timeout 70s; gc-interval 140s; }"),
             fmt::format("add rule inet wicketry {} tcp dport 443 jump port_22", own),
             fmt::format("add rule inet wicketry {} tcp dport 80 accept", own),
             // The port's own base chain gone, or declared on another priority.
             fmt::format("flush chain inet wicketry {0}; delete chain inet wicketry {0}", own),
             fmt::format("flush chain inet wicketry {0}; delete chain inet wicketry {0}; add chain inet wicketry {0} "
                         "{{ type filter hook {0} priority 0; policy accept; }}",
                         own),
             // A second way in for port 22, from the base chain it does not use.
             fmt::format("{}; add rule inet wicketry {} tcp dport 22 jump port_22",
                         commands::add_base_chain(other_declared), other),
             std::string("delete table inet wicketry"),
             // A reuse set gone, or declared with another timeout (ports with reuse only).
             std::string("flush chain inet wicketry port_22; delete set inet wicketry reuse6_seq_22"),
             std::string("flush chain inet wicketry port_443; delete set inet wicketry reuse4_seq_443; add set inet "
                         "wicketry reuse4_seq_443 { typeof ip saddr . tcp sequence; size 24; timeout 60s; "
                         "gc-interval 140s; }"),
         }) {
        if (damage.find("reuse") != std::string::npos && GetParam().reuse == Reuse::off) continue;
        ASSERT_TRUE(firewall.set_up(wanted).ok());
        run(damage);
        const auto repaired = firewall.repair(wanted);
        ASSERT_TRUE(repaired.has_value()) << damage;
        EXPECT_THAT(repaired->ports, ::testing::Not(IsEmpty())) << damage;
        expect_installed(wanted);
    }
}

// The other knock-log setting's body is not this plan's body, in both directions.
TEST_P(RulesetAgreement, TheOtherKnockLogBodyIsNotInstalled) {
    auto other = plans();
    for (auto& plan : other) plan.knock_log = plan.knock_log == KnockLog::on ? KnockLog::off : KnockLog::on;
    ASSERT_TRUE(firewall.set_up(other).ok());
    const auto table = listed();
    for (const auto& plan : plans()) EXPECT_EQ(port_chain_state(table, plan), ChainState::other) << plan.port;
}

// The other reuse setting's body is not this plan's body either; a reload to
// it and back installs each exactly, with no reuse set left behind without it.
TEST_P(RulesetAgreement, TurningReuseOnAndOffInstallsEachExactly) {
    const auto wanted = plans();
    auto other = wanted;
    for (auto& plan : other) plan.reuse = plan.reuse == Reuse::off ? Reuse::from_source : Reuse::off;
    ASSERT_TRUE(firewall.set_up(other).ok());
    for (const auto& plan : wanted) EXPECT_EQ(port_chain_state(listed(), plan), ChainState::other) << plan.port;
    for (const auto& step : {wanted, other, wanted}) {
        ASSERT_TRUE(firewall.set_up(step).ok());
        expect_installed(step);
        const auto table = listed();
        for (const auto& plan : step)
            for (const auto& set : ruleset::reuse_sets(plan.port))
                EXPECT_EQ(table.set(set.name) != nullptr, plan.reuse == Reuse::from_source) << set.name;
    }
}

// A reload that changes the sets' declaration keeps each address's reuse of a
// code for the rest of its life, as it keeps the spent code itself.
class ReuseAgreement : public RulesetAgreement {};

TEST_P(ReuseAgreement, ReplacedReuseSetsCarryTheirUnexpiredEntries) {
    const auto wanted = plans();
    ASSERT_TRUE(firewall.set_up(wanted).ok());
    run("add element inet wicketry reuse4_seq_22 { 192.0.2.7 . 4000000000 timeout 30s }");
    run("add element inet wicketry reuse6_seq_22 { 2001:db8::7 . 12 timeout 20s }");
    auto longer = wanted;
    for (auto& plan : longer) plan.sets = {plan.sets.size, plan.sets.timeout + 10, plan.sets.gc_interval + 20};
    ASSERT_TRUE(firewall.set_up(longer).ok());
    expect_installed(longer);
    const auto table = listed();
    const auto* v4 = table.set("reuse4_seq_22");
    const auto* v6 = table.set("reuse6_seq_22");
    ASSERT_TRUE(v4 != nullptr && v6 != nullptr);
    ASSERT_EQ(v4->timeout, longer[0].sets.timeout);
    ASSERT_EQ(v4->elements.size(), 1u);
    EXPECT_EQ(v4->elements[0].source, "192.0.2.7");
    EXPECT_EQ(v4->elements[0].value, 4000000000u);
    EXPECT_EQ(v4->elements[0].timeout, 30u);
    ASSERT_EQ(v6->elements.size(), 1u);
    EXPECT_EQ(v6->elements[0].source, "2001:db8::7");
    EXPECT_EQ(v6->elements[0].timeout, 20u);
}

// Moving the ports to the other base chain and back: each move is one
// transaction per port that adds the new jump and deletes the old one, and a
// base chain other than input that no port needs is gone afterwards.
TEST_P(RulesetAgreement, MovingPortsBetweenBaseChainsNeverLeavesThemUnguarded) {
    const auto wanted = plans();
    auto moved = wanted;
    for (auto& plan : moved) plan.hook = plan.hook == Hook::input ? Hook::prerouting : Hook::input;
    // Objects without their handles, in any order: a chain made anew is listed last.
    const auto without_handles = [](const std::string& text) {
        static const std::regex handle(R"( # handle \d+)");
        auto plain = std::regex_replace(text, handle, "");
        // The objects between the table's opening row and its closing brace.
        plain = plain.substr(plain.find('\n') + 1);
        plain.resize(plain.rfind('}'));
        std::vector<std::string> objects;
        for (std::size_t at = 0; at < plain.size();) {
            const auto end = std::min(plain.find("\n\n", at), plain.size());
            auto object = plain.substr(at, end - at);
            while (object.ends_with('\n')) object.pop_back();
            objects.push_back(std::move(object));
            at = end + 2;
        }
        std::ranges::sort(objects);
        return objects;
    };
    ASSERT_TRUE(firewall.set_up(wanted).ok());
    const auto before = without_handles(nft.listing().value_or(""));

    for (const auto& step : {moved, wanted}) {
        const auto from = nft.buffers.size();
        ASSERT_TRUE(firewall.set_up(step).ok());
        expect_installed(step);
        for (const auto& plan : step) {
            const auto new_jump = commands::add_jump_rule(ruleset::base_chain(plan.hook), plan.port);
            const auto moves =
                std::find_if(nft.buffers.begin() + static_cast<std::ptrdiff_t>(from), nft.buffers.end(),
                             [&](const std::string& b) { return b.find(new_jump) != std::string::npos; });
            ASSERT_NE(moves, nft.buffers.end()) << new_jump;
            const auto old_chain = ruleset::base_chain(plan.hook == Hook::input ? Hook::prerouting : Hook::input).name;
            EXPECT_NE(moves->find(fmt::format("delete rule inet wicketry {} handle", old_chain)), std::string::npos)
                << *moves;
        }
    }
    // Back where it started: the same listing, a prerouting chain only while a port needs it.
    EXPECT_EQ(without_handles(nft.listing().value_or("")), before);
}

std::vector<Options> every_option() {
    std::vector<Options> all;
    for (const auto verdict : {Verdict::drop, Verdict::reject})
        for (const auto log : {KnockLog::off, KnockLog::on})
            for (const auto hook : {Hook::input, Hook::prerouting})
                for (const auto reuse : {Reuse::off, Reuse::from_source}) all.push_back({verdict, log, hook, reuse});
    return all;
}

std::string option_name(const ::testing::TestParamInfo<Options>& info) {
    return fmt::format("{}_knock_log_{}_{}{}", ruleset::verdict_word(info.param.verdict),
                       info.param.knock_log == KnockLog::on ? "on" : "off", ruleset::base_chain(info.param.hook).name,
                       info.param.reuse == Reuse::from_source ? "_reuse" : "");
}

INSTANTIATE_TEST_SUITE_P(EveryOption, RulesetAgreement, ::testing::ValuesIn(every_option()), option_name);

std::vector<Options> every_option_with_reuse() {
    auto all = every_option();
    std::erase_if(all, [](const Options& o) { return o.reuse == Reuse::off; });
    return all;
}

INSTANTIATE_TEST_SUITE_P(EveryOptionWithReuse, ReuseAgreement, ::testing::ValuesIn(every_option_with_reuse()),
                         option_name);

// With reuse the body admits a code again from the address that spent it
// before the spent check, and records that address in the rules that spend
// the code; without, the body is the one the port has always had.
TEST(RulesetDescription, ReuseAddsItsRulesAroundTheUnchangedOnes) {
    const auto texts = [](const PortPlan& plan) {
        std::vector<std::string> out;
        for (const auto& rule : ruleset::port_rules(plan)) out.push_back(rule.text);
        return out;
    };
    EXPECT_EQ(texts({22, Verdict::drop, {}, KnockLog::off, Hook::input, Reuse::from_source}),
              (std::vector<std::string>{
                  "ct state established accept",
                  "tcp flags rst,ack accept",
                  "tcp flags != syn / fin,syn reject with tcp reset",
                  "ip saddr . tcp sequence @reuse4_seq_22 accept",
                  "ip6 saddr . tcp sequence @reuse6_seq_22 accept",
                  "tcp sequence @invalidated_seq_22 drop",
                  "tcp sequence @valid_seq_22 add @reuse4_seq_22 { ip saddr . tcp sequence }",
                  "tcp sequence @valid_seq_22 add @reuse6_seq_22 { ip6 saddr . tcp sequence }",
                  "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } log prefix \"wicketry spend "
                  "22\" group 30569 accept",
                  "drop",
              }));
    EXPECT_EQ(texts({22, Verdict::reject, {}, KnockLog::off}),
              (std::vector<std::string>{
                  "ct state established accept",
                  "tcp flags rst,ack accept",
                  "tcp flags != syn / fin,syn reject with tcp reset",
                  "tcp sequence @invalidated_seq_22 reject",
                  "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } log prefix \"wicketry spend "
                  "22\" group 30569 accept",
                  "reject",
              }));
    const auto logged = ruleset::port_rules({443, Verdict::drop, {}, KnockLog::on, Hook::input, Reuse::from_source});
    ASSERT_EQ(logged.size(), 12u);
    EXPECT_EQ(logged[3].text,
              "ip saddr . tcp sequence @reuse4_seq_443 counter log prefix \"wicketry reuse 443\" group 30569 accept");
    EXPECT_EQ(logged[4].text,
              "ip6 saddr . tcp sequence @reuse6_seq_443 counter log prefix \"wicketry reuse 443\" group 30569 accept");
    // Without reuse, the logged body is today's, rule for rule.
    const auto plain = ruleset::port_rules({443, Verdict::drop, {}, KnockLog::on});
    auto without_reuse = logged;
    std::erase_if(without_reuse,
                  [](const ruleset::Rule& rule) { return rule.text.find("reuse") != std::string::npos; });
    EXPECT_EQ(without_reuse, plain);
}

// Only the names the daemon gives its own objects carry a port.
TEST(RulesetDescription, ObjectPortReadsOnlyTheDaemonsOwnNames) {
    struct Case {
        const char* name;
        std::optional<std::uint16_t> port;
    };
    for (const auto& c :
         {Case{"port_22", 22}, Case{"valid_seq_0", 0}, Case{"invalidated_seq_65535", 65535},
          Case{"port_022", std::nullopt}, Case{"port_65536", std::nullopt}, Case{"valid_seq_+1", std::nullopt},
          Case{"port_", std::nullopt}, Case{"input", std::nullopt}, Case{"prerouting", std::nullopt},
          Case{"xport_22", std::nullopt}, Case{"port_22 ", std::nullopt}, Case{"reuse4_seq_22", 22},
          Case{"reuse6_seq_8443", 8443}, Case{"reuse_seq_22", std::nullopt}, Case{"reuse4_seq_022", std::nullopt}})
        EXPECT_EQ(ruleset::object_port(c.name), c.port) << c.name;
}

// The knock log's counters sit on the rules the description says count.
TEST(RulesetDescription, EachKnockOutcomeIsCountedByExactlyOneRuleOfTheLoggedBody) {
    for (const auto verdict : {Verdict::drop, Verdict::reject}) {
        const auto rules = ruleset::port_rules({22, verdict, {}, KnockLog::on});
        for (const auto outcome : {KnockOutcome::admitted, KnockOutcome::replayed, KnockOutcome::refused}) {
            const auto counting = std::ranges::count(rules, std::optional(outcome), &ruleset::Rule::counts);
            EXPECT_EQ(counting, 1);
            EXPECT_EQ(std::ranges::count(rules, std::optional(KnockOutcome::reused), &ruleset::Rule::counts), 0);
            const auto rule = std::ranges::find(rules, std::optional(outcome), &ruleset::Rule::counts);
            EXPECT_NE(rule->text.find(fmt::format("\"{}\"", knock_log_prefix(outcome, 22))), std::string::npos)
                << rule->text;
        }
        for (const auto& rule : ruleset::port_rules({22, verdict, {}, KnockLog::off}))
            EXPECT_EQ(rule.counts, std::nullopt) << rule.text;
    }
}

// Only a bare SYN reaches a rule that reads the knock sets: before the first
// of them, every other segment is either handed to the host's stack (ACK or
// RST set) or reset, whatever the options.
TEST(RulesetDescription, OnlyABareSynReachesTheKnockSets) {
    for (const auto& option : every_option()) {
        const auto rules = ruleset::port_rules({22, option.verdict, {}, option.knock_log, option.hook});
        const auto first_set = std::ranges::find_if(
            rules, [](const ruleset::Rule& rule) { return rule.text.find('@') != std::string::npos; });
        std::vector<std::string> before;
        for (auto rule = rules.begin(); rule != first_set; ++rule) before.push_back(rule->text);
        EXPECT_THAT(before, ElementsAre("ct state established accept", "tcp flags rst,ack accept",
                                        "tcp flags != syn / fin,syn reject with tcp reset"));
    }
}

// A replay is logged at a limited rate, and the spent code meets the verdict
// whether its log line fitted the rate or not: the limit only ends the logging
// rule, so the verdict is a rule of its own, before the rule that admits.
TEST(RulesetDescription, ReplaysAreLoggedAtTheLimitedRateAndAllMeetTheVerdict) {
    for (const auto verdict : {Verdict::drop, Verdict::reject}) {
        const auto word = std::string(ruleset::verdict_word(verdict));
        std::vector<std::string> texts;
        for (const auto& rule : ruleset::port_rules({22, verdict, {}, KnockLog::on})) texts.push_back(rule.text);
        EXPECT_EQ(texts,
                  (std::vector<std::string>{
                      "ct state established accept",
                      "tcp flags rst,ack accept",
                      "tcp flags != syn / fin,syn reject with tcp reset",
                      "tcp sequence @invalidated_seq_22 counter limit rate 5/second log prefix \"wicketry replay "
                      "22\" group 30569",
                      "tcp sequence @invalidated_seq_22 " + word,
                      "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter log prefix "
                      "\"wicketry admit 22\" group 30569 accept",
                      "ct state new counter limit rate 5/second log prefix \"wicketry refuse 22\" group 30569",
                      word,
                  }));
    }
}

// The daemon learns every spent code from the group: the rule that spends a
// code logs it in either body, uncounted and as no knock-log outcome when the
// knock log is off, and no other rule of that body logs.
TEST(RulesetDescription, TheRuleThatSpendsACodeAlwaysLogsItToTheGroup) {
    const auto spending = [](const std::vector<ruleset::Rule>& rules) {
        return std::ranges::find_if(rules,
                                    [](const ruleset::Rule& rule) {
                                        return rule.text.find("add @invalidated_seq_22") != std::string::npos;
                                    })
            ->text;
    };
    const auto off = ruleset::port_rules({22, Verdict::drop, {}, KnockLog::off});
    EXPECT_EQ(spending(off),
              "tcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } log prefix \"wicketry spend 22\" "
              "group 30569 accept");
    EXPECT_EQ(std::ranges::count_if(off, [](const auto& rule) { return rule.text.find(" log ") != std::string::npos; }),
              1);
    const auto on = ruleset::port_rules({22, Verdict::drop, {}, KnockLog::on});
    EXPECT_NE(spending(on).find("add @invalidated_seq_22 { tcp sequence } counter log prefix \"wicketry admit 22\""),
              std::string::npos)
        << spending(on);
    EXPECT_EQ(parse_knock_log_prefix("wicketry spend 22"), (KnockLogEntry{KnockOutcome::spent, 22}));
}

}  // namespace
}  // namespace wicketry::nft
