// The whole-table parser and its comparison with the wanted ports, fed with
// listings captured from nft (fixtures/capture.sh).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nftables/comparison.hpp"
#include "nftables/table_listing.hpp"
#include "wicketry_test/fixtures.hpp"

namespace wicketry::nft {
namespace {

using test_support::edited;
using ::testing::ElementsAre;
using test_support::fixture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test_support::with_crlf;

const SetParameters listed_sets{16, 50, 100};
const std::vector<PortPlan> two_ports = {{22, Verdict::drop, listed_sets}, {443, Verdict::reject, listed_sets}};

TEST(ParseTableListing, ReadsChainsSetsRulesAndEveryElementOfAContinuedRow) {
    const auto table = parse_table_listing(fixture("table_two_ports.txt"));
    EXPECT_THAT(table.flags, IsEmpty());
    EXPECT_THAT(table.all_unexpected_rows(), IsEmpty());
    ASSERT_EQ(table.sets.size(), 4u);
    ASSERT_EQ(table.chains.size(), 3u);

    const auto* input = table.chain("input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->declaration, (ChainDeclaration{"filter", "input", "20", "accept"}));
    ASSERT_EQ(input->rules.size(), 2u);
    EXPECT_EQ(input->rules[0].text, "tcp dport 22 jump port_22");
    EXPECT_EQ(input->rules[0].handle, 14u);
    EXPECT_EQ(input->rules[0].row, "\t\ttcp dport 22 jump port_22 # handle 14");

    const auto* chain = table.chain("port_443");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->declaration, std::nullopt);
    std::vector<std::string> texts;
    for (const auto& rule : chain->rules) texts.push_back(rule.text);
    std::vector<std::string> described;
    for (const auto& rule : ruleset::port_rules({443, Verdict::reject, {}})) described.push_back(rule.text);
    EXPECT_EQ(texts, described);

    const auto* valid = table.set("valid_seq_22");
    ASSERT_NE(valid, nullptr);
    EXPECT_EQ(valid->type, "tcp sequence");
    EXPECT_EQ(valid->size, 16u);
    EXPECT_EQ(valid->timeout, 50u);
    EXPECT_EQ(valid->gc_interval, 100u);
    // Ten elements over two rows; the last has its own timeout.
    ASSERT_EQ(valid->elements.size(), 10u);
    EXPECT_EQ(valid->elements[5], (ListedElement{666666, 35, 34}));
    EXPECT_EQ(valid->elements[9], (ListedElement{4294967295u, 40, 39}));

    // An element added by the ruleset has the set's timeout and lists only its expiry.
    const auto* spent = table.set("invalidated_seq_22");
    ASSERT_NE(spent, nullptr);
    EXPECT_THAT(spent->elements, ElementsAre(ListedElement{7, std::nullopt, 49}, ListedElement{4000000000u, 20, 19}));
    EXPECT_THAT(table.set("valid_seq_443")->elements, IsEmpty());

    const auto crlf = parse_table_listing(with_crlf(fixture("table_two_ports.txt")));
    EXPECT_EQ(crlf.set("valid_seq_22")->elements, valid->elements);
    EXPECT_THAT(crlf.all_unexpected_rows(), IsEmpty());
}

// What a set's declaration rows gave, in one comparable, printable value.
struct Declaration {
    std::optional<std::string> type;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> gc_interval;
    std::vector<std::string> flags;
    std::vector<std::size_t> unexpected_rows;
    bool operator==(const Declaration&) const = default;
};

void PrintTo(const Declaration& d, std::ostream* out) {
    const auto shown = [](const auto& value) { return value ? fmt::format("{}", *value) : std::string("-"); };
    *out << fmt::format("type {}, size {}, timeout {}, gc-interval {}, flags [{}], unexpected rows [{}]", shown(d.type),
                        shown(d.size), shown(d.timeout), shown(d.gc_interval), fmt::join(d.flags, ","),
                        fmt::join(d.unexpected_rows, ","));
}

// A set's declaration rows, from `nft list set` captures (a set listed alone
// still comes inside its table) and edits of them. Without the numeric-time
// flag nft writes "1m40s" and "34s940ms": unreadable, and so are the element
// rows that carry them.
TEST(ParseTableListing, SetDeclarationsFromCapturedAndEditedListings) {
    struct Case {
        const char* what;
        std::string listing;
        const char* set;
        Declaration expected;
    };
    const Case cases[] = {
        {"plain", fixture("set_plain.txt"), "valid_seq_22", {"tcp sequence", 8, 50, 100, {}, {}}},
        {"carriage returns", with_crlf(fixture("set_plain.txt")), "valid_seq_22", {"tcp sequence", 8, 50, 100, {}, {}}},
        {"durations not in seconds",
         fixture("set_human_time.txt"),
         "valid_seq_22",
         {"tcp sequence", 8, 50, std::nullopt, {}, {7}}},
        {"minutes",
         fixture("set_minutes.txt"),
         "valid_seq_443",
         {"tcp sequence", 16, std::nullopt, std::nullopt, {}, {7, 8}}},
        {"repeated unit",
         edited(fixture("set_plain.txt"), "timeout 50s\n", "timeout 50ss\n"),
         "valid_seq_22",
         {"tcp sequence", 8, 50, 100, {}, {}}},
        {"unit alone",
         edited(fixture("set_plain.txt"), "timeout 50s\n", "timeout s\n"),
         "valid_seq_22",
         {"tcp sequence", 8, std::nullopt, 100, {}, {}}},
        {"type keyword", fixture("set_type_keyword.txt"), "typed", {std::nullopt, 8, 50, 100, {}, {3}}},
        {"flags row", fixture("set_flags.txt"), "flagged", {"tcp sequence", 8, 50, 100, {"interval", "timeout"}, {}}},
        {"continued elements",
         fixture("set_long_elements.txt"),
         "valid_seq_443",
         {"tcp sequence", 16, 60, 120, {}, {}}},
        {"later row wins",
         edited(fixture("set_plain.txt"), "size 8\n", "size 8\n\t\tsize 9\n"),
         "valid_seq_22",
         {"tcp sequence", 9, 50, 100, {}, {}}},
        {"later unreadable row clears",
         edited(fixture("set_plain.txt"), "size 8\n", "size 8\n\t\tsize -9\n"),
         "valid_seq_22",
         {"tcp sequence", std::nullopt, 50, 100, {}, {}}},
    };
    for (const auto& c : cases) {
        const auto table = parse_table_listing(c.listing);
        const auto* set = table.set(c.set);
        ASSERT_NE(set, nullptr) << c.what;
        EXPECT_EQ((Declaration{set->type, set->size, set->timeout, set->gc_interval, set->flags, set->unexpected_rows}),
                  c.expected)
            << c.what;
    }
    EXPECT_THAT(parse_table_listing("").sets, IsEmpty());
}

// Kept as it is only with type tcp sequence and all three numbers equal;
// repair also wants no flags and no unreadable row.
TEST(ListedSet, DeclaredAsNeedsTheTypeAndAllThreeNumbersExactlyAsAlsoNothingElse) {
    const auto plain = parse_table_listing(fixture("set_plain.txt"));
    const auto& set = *plain.set("valid_seq_22");
    EXPECT_TRUE(set.declared_as({8, 50, 100}));
    EXPECT_TRUE(set.exactly_as({8, 50, 100}));
    for (const SetParameters other : {SetParameters{16, 50, 100}, SetParameters{8, 60, 100}, SetParameters{8, 50, 120}})
        EXPECT_FALSE(set.declared_as(other)) << other.size << " " << other.timeout << " " << other.gc_interval;

    const auto typed = parse_table_listing(fixture("set_type_keyword.txt"));
    EXPECT_FALSE(typed.set("typed")->declared_as({8, 50, 100}));
    const auto other_type =
        parse_table_listing(edited(fixture("set_plain.txt"), "typeof tcp sequence\n", "typeof tcp dport\n"));
    EXPECT_FALSE(other_type.set("valid_seq_22")->declared_as({8, 50, 100}));

    const auto flagged = parse_table_listing(fixture("set_flags.txt"));
    EXPECT_TRUE(flagged.set("flagged")->declared_as({8, 50, 100}));
    EXPECT_FALSE(flagged.set("flagged")->exactly_as({8, 50, 100}));
}

TEST(ParseTableListing, RowsOfOtherObjectsAreUnexpectedByNumber) {
    const auto table = parse_table_listing(fixture("table_damaged.txt"));
    EXPECT_TRUE(table.dormant());
    // The counter block, rows 4 to 6.
    EXPECT_THAT(table.unexpected_rows, ElementsAre(4, 5, 6));
    EXPECT_EQ(table.set("valid_seq_443"), nullptr);

    const auto bad_element =
        parse_table_listing(edited(fixture("table_two_ports.txt"), "7777777 timeout 35s", "7777777 lifetime 35s"));
    EXPECT_THAT(bad_element.set("valid_seq_22")->unexpected_rows, ElementsAre(7, 8));
    EXPECT_THAT(bad_element.set("invalidated_seq_22")->unexpected_rows, IsEmpty());
}

TEST(JumpRulePort, ReadsThePortFromTheMatchNotFromTheTarget) {
    EXPECT_EQ(ruleset::jump_rule_port("tcp dport 22 jump port_22"), 22);
    EXPECT_EQ(ruleset::jump_rule_port("tcp dport 8443 jump port_443"), 8443);
    for (const std::string_view other : {"tcp dport 80 accept", "tcp dport 70000 jump port_7", "tcp dport 22 jump x",
                                         "tcp dport 22 jump port_", "udp dport 22 jump port_22", ""})
        EXPECT_EQ(ruleset::jump_rule_port(other), std::nullopt) << other;
}

// The fixtures hold what nft listed after the daemon's own set-up commands
// (capture.sh), so this is the kernel's word that commands and expectation agree.
TEST(ComparePorts, AnInstallationAsSetUpLeavesItIsIntact) {
    auto logged = two_ports;
    for (auto& plan : logged) plan.knock_log = KnockLog::on;
    for (const auto& [name, plans, other] :
         {std::tuple{"table_two_ports.txt", two_ports, logged}, std::tuple{"table_knock_log.txt", logged, two_ports}}) {
        const auto table = parse_table_listing(fixture(name));
        EXPECT_THAT(table.all_unexpected_rows(), IsEmpty()) << name;
        EXPECT_THAT(compare_ports(&table, plans), ElementsAre(PortDiscrepancy{22, {}}, PortDiscrepancy{443, {}}))
            << name;
        // The same ports with the other knock-log setting are not installed.
        EXPECT_THAT(compare_ports(&table, other),
                    ElementsAre(PortDiscrepancy{22, {"chain port_22"}}, PortDiscrepancy{443, {"chain port_443"}}))
            << name;
    }
}

TEST(ComparePorts, NamesWhatIsMissingOrDiffersPerPort) {
    const auto damaged = parse_table_listing(fixture("table_damaged.txt"));
    // Dormant table; a foreign rule in input; 22 jumped to twice and a rule
    // appended to its chain; 443 closed and its valid set gone.
    EXPECT_THAT(
        compare_ports(&damaged, two_ports),
        ElementsAre(PortDiscrepancy{22, {"table dormant", "input chain", "jump rule", "chain port_22"}},
                    PortDiscrepancy{443, {"table dormant", "input chain", "chain port_443", "set valid_seq_443"}}));

    EXPECT_THAT(compare_ports(nullptr, two_ports),
                ElementsAre(PortDiscrepancy{22, {"table"}}, PortDiscrepancy{443, {"table"}}));

    const auto intact = fixture("table_two_ports.txt");
    struct Case {
        std::string listing;
        std::vector<PortPlan> plans;
        std::vector<std::string> what_for_22;
    };
    const std::vector<Case> cases = {
        {intact, {{22, Verdict::reject, listed_sets}}, {"chain port_22"}},
        {intact, {{22, Verdict::drop, {24, 50, 100}}}, {"set valid_seq_22", "set invalidated_seq_22"}},
        {intact, {{22, Verdict::drop, {16, 50, 120}}}, {"set valid_seq_22", "set invalidated_seq_22"}},
        {edited(intact, "tcp dport 22 jump port_22", "tcp dport 22 jump port_23"), {two_ports[0]}, {"jump rule"}},
        {edited(intact, "tcp dport 22 jump port_22", "tcp dport 23 jump port_22"), {two_ports[0]}, {"jump rule"}},
        // Without either rule a segment other than a SYN could spend a code.
        {edited(intact, "\t\ttcp flags rst,ack accept # handle 9\n", ""), {two_ports[0]}, {"chain port_22"}},
        {edited(intact, "\t\ttcp flags != syn / fin,syn reject with tcp reset # handle 10\n", ""),
         {two_ports[0]},
         {"chain port_22"}},
        {edited(intact, "policy accept;", "policy drop;"), {two_ports[0]}, {"input chain"}},
        {edited(intact, "hook input priority 20", "hook input priority 10"), {two_ports[0]}, {"input chain"}},
        {edited(intact, "chain input {", "chain entry {"), {two_ports[0]}, {"input chain", "jump rule"}},
        {edited(intact, "\t\tsize 16\n\t\ttimeout 50s\n\t\tgc-interval 100s\n\t\telements = { 7",
                "\t\tsize 16\n\t\tflags interval\n\t\ttimeout 50s\n\t\tgc-interval 100s\n\t\telements = { 7"),
         {two_ports[0]},
         {"set invalidated_seq_22"}},
        {edited(intact, "typeof tcp sequence\n\t\tsize 16\n\t\ttimeout 50s\n\t\tgc-interval 100s\n\t\telements = { 1 ",
                "typeof tcp dport\n\t\tsize 16\n\t\ttimeout 50s\n\t\tgc-interval 100s\n\t\telements = { 1 "),
         {two_ports[0]},
         {"set valid_seq_22"}},
    };
    for (const auto& c : cases) {
        const auto table = parse_table_listing(c.listing);
        const auto found = compare_ports(&table, c.plans);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].what, c.what_for_22) << c.listing;
    }
}

// Port 22 on input, 8443 on prerouting, as set-up leaves them; then each way a
// port's guard can sit in the wrong place.
TEST(ComparePorts, APortGuardedOnPreroutingHasItsOneJumpThereAndNoneInInput) {
    const std::vector<PortPlan> plans = {{22, Verdict::drop, listed_sets},
                                         {8443, Verdict::reject, listed_sets, KnockLog::off, Hook::prerouting}};
    const auto intact = fixture("table_forwarded.txt");
    const auto table = parse_table_listing(intact);
    EXPECT_THAT(table.all_unexpected_rows(), IsEmpty());
    EXPECT_THAT(compare_ports(&table, plans), ElementsAre(PortDiscrepancy{22, {}}, PortDiscrepancy{8443, {}}));

    const auto jump_8443 = "\t\ttcp dport 8443 jump port_8443 # handle 22\n";
    const auto jump_22 = "\t\ttcp dport 22 jump port_22 # handle 15\n";
    struct Case {
        std::string listing;
        std::vector<std::string> what_for_22;
        std::vector<std::string> what_for_8443;
    };
    const std::vector<Case> cases = {
        // Planned on prerouting, jumped to from input: forwarded connections pass unseen.
        {edited(edited(intact, jump_8443, ""), jump_22, std::string(jump_22) + "\t\ttcp dport 8443 jump port_8443\n"),
         {},
         {"jump rule"}},
        // A second way in from input beside the right one.
        {edited(intact, jump_22, std::string(jump_22) + "\t\ttcp dport 8443 jump port_8443\n"), {}, {"jump rule"}},
        // Planned on input, jumped to from prerouting too: its code would be spent twice.
        {edited(intact, jump_8443, std::string(jump_8443) + "\t\ttcp dport 22 jump port_22\n"), {"jump rule"}, {}},
        {edited(intact, "priority dstnat - 10", "priority filter"), {}, {"prerouting chain"}},
        {edited(intact, "priority dstnat - 10", "priority -110"), {}, {}},
        {edited(intact, "tcp dport 8443 jump port_8443 # handle 22",
                "tcp dport 80 accept # handle 22\n\t\t" + std::string("tcp dport 8443 jump port_8443")),
         {},
         {"prerouting chain"}},
        {edited(intact, "chain prerouting {", "chain forward {"), {}, {"prerouting chain", "jump rule"}},
    };
    for (const auto& c : cases) {
        const auto damaged = parse_table_listing(c.listing);
        EXPECT_THAT(compare_ports(&damaged, plans),
                    ElementsAre(PortDiscrepancy{22, c.what_for_22}, PortDiscrepancy{8443, c.what_for_8443}))
            << c.listing;
    }
}

// Port 22 with reuse, 443 with reuse and the knock log, as set-up leaves them
// (some entries added by hand); then each way their reuse can be damaged.
TEST(ComparePorts, APortWithReuseHasBothFamiliesSetsAndItsRules) {
    const std::vector<PortPlan> plans = {
        {22, Verdict::drop, listed_sets, KnockLog::off, Hook::input, Reuse::from_source},
        {443, Verdict::reject, listed_sets, KnockLog::on, Hook::input, Reuse::from_source}};
    const auto intact = fixture("table_reuse.txt");
    const auto table = parse_table_listing(intact);
    EXPECT_THAT(table.all_unexpected_rows(), IsEmpty());
    EXPECT_THAT(compare_ports(&table, plans), ElementsAre(PortDiscrepancy{22, {}}, PortDiscrepancy{443, {}}));

    // Entries of address and code, one continued over a row.
    const auto* v6 = table.set("reuse6_seq_22");
    ASSERT_NE(v6, nullptr);
    EXPECT_THAT(v6->elements, ElementsAre(ListedElement{7, 40, 39, "2001:db8::7"},
                                          ListedElement{8, std::nullopt, 49, "::ffff:192.0.2.8"}));
    const auto* v4 = table.set("reuse4_seq_22");
    ASSERT_NE(v4, nullptr);
    EXPECT_THAT(v4->elements, ElementsAre(ListedElement{4000000000u, 40, 39, "192.0.2.7"}));

    // The same ports without reuse: only the chains differ, the extra sets are no harm.
    auto without = plans;
    for (auto& plan : without) plan.reuse = Reuse::off;
    EXPECT_THAT(compare_ports(&table, without),
                ElementsAre(PortDiscrepancy{22, {"chain port_22"}}, PortDiscrepancy{443, {"chain port_443"}}));

    const auto v4_22 = "\tset reuse4_seq_22 { # handle 4\n\t\ttypeof ip saddr . tcp sequence\n";
    struct Case {
        std::string listing;
        std::vector<std::string> what_for_22;
        std::vector<std::string> what_for_443;
    };
    const std::vector<Case> cases = {
        // A family's set keyed by the other family's address.
        {edited(intact, v4_22, "\tset reuse4_seq_22 { # handle 4\n\t\ttypeof ip6 saddr . tcp sequence\n"),
         {"set reuse4_seq_22"},
         {}},
        // Keyed by the code alone: any address could reuse the code.
        {edited(intact, v4_22, "\tset reuse4_seq_22 { # handle 4\n\t\ttypeof tcp sequence\n"),
         {"set reuse4_seq_22"},
         {}},
        {edited(intact, "\tset reuse6_seq_443 { # handle 11", "\tset other_443 { # handle 11"),
         {},
         {"set reuse6_seq_443"}},
        // The admitting rule gone, or one that admits from any address.
        {edited(intact, "\t\tip6 saddr . tcp sequence @reuse6_seq_22 accept # handle 16\n", ""), {"chain port_22"}, {}},
        {edited(intact, "ip saddr . tcp sequence @reuse4_seq_22 accept", "tcp sequence @invalidated_seq_22 accept"),
         {"chain port_22"},
         {}},
        // The code spent without recording its address.
        {edited(intact, "\t\ttcp sequence @valid_seq_443 add @reuse4_seq_443 { ip saddr . tcp sequence } # handle 30\n",
                ""),
         {},
         {"chain port_443"}},
    };
    for (const auto& c : cases) {
        const auto damaged = parse_table_listing(c.listing);
        EXPECT_THAT(compare_ports(&damaged, plans),
                    ElementsAre(PortDiscrepancy{22, c.what_for_22}, PortDiscrepancy{443, c.what_for_443}))
            << c.listing;
    }
}

// Anyone who may add a rule chooses its comment: braces inside a quoted string
// are text, and the rows after it are read as they are.
TEST(ParseTableListing, BracesInsideQuotedStringsDoNotSwallowTheRowsThatFollow) {
    for (const auto* comment : {R"("{")", R"("}")", R"("{ \" {")", R"("a } b { c")"}) {
        const auto foreign = fmt::format("tcp dport 8080 accept comment {}", comment);
        const auto listing =
            edited(fixture("table_two_ports.txt"), "\t\ttcp dport 22 jump port_22 # handle 14\n",
                   fmt::format("\t\t{} # handle 90\n\t\ttcp dport 22 jump port_22 # handle 14\n", foreign));
        const auto table = parse_table_listing(listing);
        EXPECT_THAT(table.all_unexpected_rows(), IsEmpty()) << comment;
        const auto* input = table.chain("input");
        ASSERT_NE(input, nullptr) << comment;
        ASSERT_EQ(input->rules.size(), 3u) << comment;
        EXPECT_EQ(input->rules[0].text, foreign);
        EXPECT_EQ(input->rules[0].handle, 90u);
        EXPECT_EQ(input->rules[1].handle, 14u);
        EXPECT_EQ(input->rules[2].handle, 21u);
        EXPECT_NE(table.chain("port_443"), nullptr) << comment;
        EXPECT_THAT(compare_ports(&table, two_ports),
                    ElementsAre(PortDiscrepancy{22, {"input chain"}}, PortDiscrepancy{443, {"input chain"}}))
            << comment;
    }
}

TEST(ComparePorts, ReportsNeverCarryElementValues) {
    const auto damaged = parse_table_listing(fixture("table_damaged.txt"));
    for (const auto& found : compare_ports(&damaged, two_ports))
        for (const auto& word : found.what)
            for (const auto* value : {"4294967295", "666666", "4000000000"}) EXPECT_THAT(word, Not(HasSubstr(value)));
}

TEST(PortChainState, TellsNormalFromClosedFromAnythingElse) {
    const auto damaged = parse_table_listing(fixture("table_damaged.txt"));
    EXPECT_EQ(port_chain_state(damaged, {443, Verdict::reject, {}}), ChainState::closed);
    EXPECT_EQ(port_chain_state(damaged, {443, Verdict::drop, {}}), ChainState::other);
    EXPECT_EQ(port_chain_state(damaged, {22, Verdict::drop, {}}), ChainState::other);
    EXPECT_EQ(port_chain_state(damaged, {23, Verdict::drop, {}}), ChainState::missing);
    const auto intact = parse_table_listing(fixture("table_two_ports.txt"));
    EXPECT_EQ(port_chain_state(intact, {22, Verdict::drop, {}}), ChainState::normal);
}

}  // namespace
}  // namespace wicketry::nft
