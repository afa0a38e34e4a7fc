// The state and figures of each port, from a configuration and a listing as
// `nft -a -T list table inet wicketry` prints it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <wicketry/mac.hpp>

#include "config/load.hpp"
#include "ctl/status.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/set_sizing.hpp"

namespace wicketry::ctl {
namespace {

// Turns a configuration text into a Config through the real loader, so the defaults the
// expectations rely on (period 30, tolerance 10, verdict drop) come from there. A text that does
// not parse throws, which the test framework reports as a failure of the running test with the
// loader's own message.
config::Config parse(const std::string& yaml) {
    auto parsed = config::parse_config(yaml, "test.yaml");
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return *parsed;
}

// Prints one named set as nft lists it, always with size 8. Empty `elements` leaves out the
// elements line altogether, which is how nft shows a set that exists but holds nothing; a caller
// who wants the set absent must not call this at all.
std::string set_block(const std::string& name, const std::string& elements) {
    // The doubled braces are literal ones to fmt. Text that carries braces of its own, such as the
    // elements line, goes in as an argument, because arguments are not scanned for placeholders.
    return fmt::format(
        "\tset {} {{ # handle 3\n\t\ttypeof tcp sequence\n\t\tsize 8\n\t\ttimeout 50s\n\t\tgc-interval 100s\n{}\t}}\n",
        name, elements.empty() ? "" : "\t\telements = { " + elements + " }\n");
}

// The set declared with a flag the daemon never sets.
std::string edited_flags(std::string block) {
    // The block must contain a size line: without one `find` gives npos and `insert` throws
    // std::out_of_range.
    const auto at = block.find("\t\tsize");
    block.insert(at, "\t\tflags interval\n");
    return block;
}

// The port's jump is in the base chain `jump` names ("" for none); set-up
// lists `input` always and `prerouting` while a port jumps from it.
std::string table(const std::string& port_rules, const std::string& sets, std::string_view jump = "input") {
    // One text serves both base chains, so a jump in the wrong chain differs from the right one by
    // its place alone.
    const std::string jump_rule = "\t\ttcp dport 22 jump port_22 # handle 9\n";
    // `sets` goes in directly after the table's opening line, so it may also carry table-level
    // lines, as the dormant case does with its flags line. Both `sets` and `port_rules` must end
    // in a newline or be empty, or the next chain would run on from their last line.
    return "table inet wicketry { # handle 1\n" + sets + "\tchain port_22 { # handle 2\n" + port_rules +
           "\t}\n\tchain input { # handle 5\n\t\ttype filter hook input priority 20; policy accept;\n" +
           (jump == "input" ? jump_rule : "") + "\t}\n" +
           (jump == "prerouting" ? "\tchain prerouting { # handle 12\n\t\ttype filter hook prerouting priority -110; "
                                   "policy accept;\n" +
                                       jump_rule + "\t}\n"
                                 : "") +
           "}\n";
}

constexpr std::uint64_t t = 1'700'000'015;  // offset 5 of window 56 666 667 (P = 30)

// The code of `key` for port 22 (P = 30) in the window `back` windows before t's.
std::string code_at(std::string_view key, std::uint64_t back) {
    // Going back by whole periods keeps the offset of 5 s: `back` 0 is window 56666667, 1 is
    // 56666666 (time 1699999985) and 2 is 56666665. Port and period are part of the code, so a
    // case whose configuration used another port or period would see these codes as belonging to
    // no key.
    return std::to_string(SequenceMac::create(key, 22, 30).sequence_at(t - 30 * back));
}

// What the daemon holds 5 s into a window with tolerance 10: key a's code of
// this window, key b's of the last one, still valid.
const std::string both_sets = set_block("valid_seq_22", code_at("a", 0) + " timeout 40s expires 31s, " +
                                                            code_at("b", 1) + " timeout 40s expires 3s") +
                              set_block("invalidated_seq_22", "77 expires 20s");

// The order carries the meaning, since the first verdict ends the chain. An admitted code is added
// to invalidated_seq_22 while it still stands in valid_seq_22, so the spent check has to come
// first: the other way round, a second SYN with the same code would be accepted again. Segments
// that are not a plain SYN are dealt with before either lookup.
const std::string normal_rules =
    "\t\tct state established accept # handle 6\n"
    "\t\ttcp flags rst,ack accept # handle 13\n"
    "\t\ttcp flags != syn / fin,syn reject with tcp reset # handle 14\n"
    "\t\ttcp sequence @invalidated_seq_22 drop # handle 7\n"
    "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } log prefix \"wicketry spend 22\" group "
    "30569 accept # handle 8\n"
    "\t\tdrop # handle 10\n";

// The replay rule has no verdict, and its drop is a rule of its own. With the drop behind `limit
// rate 5/second`, replays over the rate would not match and would travel on to the valid set. Each
// counter stands before the limit, so it counts all matching packets while only the log is
// throttled. The packet figures 5, 2 and 41 are the admitted, replayed and refused counts the
// tests expect.
const std::string logged_rules =
    "\t\tct state established accept # handle 6\n"
    "\t\ttcp flags rst,ack accept # handle 13\n"
    "\t\ttcp flags != syn / fin,syn reject with tcp reset # handle 14\n"
    "\t\ttcp sequence @invalidated_seq_22 counter packets 2 bytes 120 limit rate 5/second log prefix \"wicketry replay "
    "22\" "
    "group 30569 # handle 7\n"
    "\t\ttcp sequence @invalidated_seq_22 drop # handle 15\n"
    "\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22 { tcp sequence } counter packets 5 bytes 300 log prefix "
    "\"wicketry admit 22\" group 30569 accept # handle 8\n"
    "\t\tct state new counter packets 41 bytes 2460 limit rate 5/second log prefix \"wicketry refuse 22\" group 30569 "
    "# handle 11\n"
    "\t\tdrop # handle 10\n";

// A port with reuse from the knocking address: a set per family, rules around the usual ones.
std::string reuse_block(std::string_view family, std::string_view source, const std::string& elements) {
    // The family digit goes into the set's name and `source` into its key type, so "4" belongs
    // with "ip" and "6" with "ip6". The key joins source address and code, so each element is a
    // pair and not a bare code.
    return fmt::format(
        "\tset reuse{}_seq_22 {{ # handle 4\n\t\ttypeof {} saddr . tcp sequence\n\t\tsize 8\n\t\ttimeout 50s\n"
        "\t\tgc-interval 100s\n{}\t}}\n",
        family, source, elements.empty() ? "" : "\t\telements = { " + elements + " }\n");
}

// Two IPv4 pairs and one IPv6 pair make the 3 entries the rendering test expects. Their codes are
// plain small numbers that no key was asked for, yet the cases using them expect a guarded port:
// the search for foreign elements is expected to report the valid set only.
const std::string reuse_sets = reuse_block("4", "ip", "10.0.0.2 . 77 expires 20s, 10.0.0.3 . 78 expires 9s") +
                               reuse_block("6", "ip6", "fd00::2 . 79 expires 30s");

// Adds the reuse rules to either of the two usual rule sets. `admit4` and `admit6` are the counter
// and log statements of the accept rules; they are joined straight onto `accept`, so each must be
// empty or end in a space.
std::string with_reuse(const std::string& rules, const std::string& admit4, const std::string& admit6) {
    auto out = rules;
    // Finds the first rule that looks up the spent codes: the drop in normal_rules, the counting
    // rule in logged_rules. The reuse accepts must stand before it, because a code used once is in
    // the spent set and a returning address would be dropped before its pair was looked at.
    const auto spent = out.find("\t\ttcp sequence @invalidated_seq_22");
    out.insert(spent, "\t\tip saddr . tcp sequence @reuse4_seq_22 " + admit4 + "accept # handle 20\n" +
                          "\t\tip6 saddr . tcp sequence @reuse6_seq_22 " + admit6 + "accept # handle 21\n");
    // Searched for only after the first insertion, which has moved all later offsets. The two
    // rules that record the pair have no verdict and must precede the admitting rule, whose accept
    // ends the chain; placed after it they would never run for an admitted SYN.
    const auto spend = out.find("\t\ttcp sequence @valid_seq_22 add @invalidated_seq_22");
    out.insert(spend,
               "\t\ttcp sequence @valid_seq_22 add @reuse4_seq_22 { ip saddr . tcp sequence } # handle 22\n"
               "\t\ttcp sequence @valid_seq_22 add @reuse6_seq_22 { ip6 saddr . tcp sequence } # handle 23\n");
    return out;
}

// Strings at namespace scope are initialised from top to bottom within a file, so this must stay
// below normal_rules and logged_rules. Moved above them, it would read a string not yet
// constructed.
const std::string reuse_rules = with_reuse(normal_rules, "", "");
// The two families carry different packet counts, 3 and 4, so the expected total of 7 shows that
// both were read and added; either one alone, or one read twice, would give another number.
const std::string logged_reuse_rules =
    with_reuse(logged_rules, "counter packets 3 bytes 180 log prefix \"wicketry reuse 22\" group 30569 ",
               "counter packets 4 bytes 320 log prefix \"wicketry reuse 22\" group 30569 ");

constexpr const char* plain_config = "ports: {22: {psk: [a, b]}}\n";
constexpr const char* reuse_config = "ports: {22: {psk: [a, b], reuse_from_source: true}}\n";
// Reuse is switched on under `global` here and not on the port, so the cases using this text also
// check that the global setting reaches port 22.
constexpr const char* logged_reuse_config =
    "ports: {22: {psk: [a, b]}}\nglobal: {reuse_from_source: true}\n"
    "log_knocks: true\n";
constexpr const char* logged_config = "ports: {22: {psk: [a, b]}}\nlog_knocks: true\n";
constexpr const char* forwarded_config = "ports: {22: {psk: [a, b], guard_forwarded: true}}\n";

// The daemon's sets for two keys; the fixtures say 8, a size it never uses,
// so sized() rewrites them wherever a case is about something else.
constexpr std::uint64_t two_key_size = nft::set_size(2, 30, 10);

// Rewrites all sets in the listing, the reuse sets included, so the size is right throughout or,
// where a case skips this call, wrong throughout.
std::string sized(std::string listing) {
    const auto wanted = fmt::format("size {}\n", two_key_size);
    // The needle includes the newline, so a size that merely begins with 8 is left alone, and its
    // length is the 7 characters replaced below. The search resumes one past the last hit, so the
    // loop ends even if the wanted size were itself 8.
    for (auto at = listing.find("size 8\n"); at != std::string::npos; at = listing.find("size 8\n", at + 1))
        listing.replace(at, 7, wanted);
    return listing;
}

// One row of the table below: a configuration, a listing and what assess() must make of them. It
// is filled by position, so a new field belongs at the end with a default, or the existing rows
// would shift.
struct Case {
    const char* name;
    const char* config;
    std::optional<std::string> listing;  // none: no table
    PortState state;
    std::vector<std::string> problems;
    // The counts tell a missing set from an empty one: no value means there was no set to read, 0
    // means the set was there and held nothing.
    std::optional<std::uint64_t> valid;
    std::optional<std::uint64_t> spent;
    std::optional<KnockCounters> counters;
    // It follows the configuration even when the ruleset disagrees: jump_left_in_input expects
    // "prerouting" although the listing has the jump in `input`.
    std::string_view path = "input";  // the base chain the configuration asks for
};

// The test framework finds this by argument-dependent lookup, so it must stay in the namespace of
// Case. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Assess : public ::testing::TestWithParam<Case> {};

// Runs one case from listing text to port figures. The listing goes through the real parser, so a
// row fails on a parsing error as well as on a wrong judgement.
TEST_P(Assess, StateProblemsAndCounts) {
    const auto& c = GetParam();
    std::optional<nft::TableListing> listing;
    // A row without a listing leaves this optional empty, and the null pointer passed below is how
    // assess() is told there is no table. An empty listing text would be a different input.
    if (c.listing) listing = nft::parse_table_listing(*c.listing);
    const auto status = assess(parse(c.config), listing ? &*listing : nullptr, t, install::Forwarding{});
    // Must be fatal: `front()` on an empty vector is undefined, so the test has to stop here if no
    // port came back.
    ASSERT_EQ(status.ports.size(), 1u);
    const auto& port = status.ports.front();
    // Compares the names and not the enum values, so a failure reads as words such as "guarded"
    // and "tampered".
    EXPECT_EQ(state_name(port.state), state_name(c.state));
    // A vector comparison, so the order of the problems counts too: damaged sets are expected
    // ahead of foreign elements.
    EXPECT_EQ(port.problems, c.problems);
    EXPECT_EQ(port.valid_codes, c.valid);
    EXPECT_EQ(port.spent_codes, c.spent);
    EXPECT_EQ(port.counters, c.counters);
    EXPECT_EQ(nft::ruleset::base_chain(port.hook).name, c.path);
    // Settings and window arithmetic do not depend on the ruleset.
    EXPECT_EQ(port.keys, 2u);
    // These figures hold for all rows because each configuration has port 22 with two keys and the
    // default period and tolerance. A row with another number of keys would need them moved into
    // Case. With t at offset 5 of a 30 s window, the next one begins in 25 s.
    EXPECT_EQ(port.set_size, two_key_size);
    EXPECT_EQ(port.window, 56'666'667u);
    EXPECT_EQ(port.next_window_in, 25u);
}

// A tampered port keeps its counts where its sets can be read, so extra_rule still expects 2 valid
// and 1 spent. A chain holding just the configured verdict is closed, and its absent sets are then
// no problem; with `reject` in place of `drop` it is not recognised as closed, and both sets are
// reported along with the chain. The rows that leave out sized() have no sets in the listing,
// except sets_of_the_wrong_size, where the size of 8 is the point.
INSTANTIATE_TEST_SUITE_P(
    States, Assess,
    ::testing::Values(
        Case{"no_table", plain_config, std::nullopt, PortState::missing, {"table"}, {}, {}, {}},
        Case{"guarded", plain_config, sized(table(normal_rules, both_sets)), PortState::guarded, {}, 2, 1, {}},
        Case{"guarded_with_knock_log",
             logged_config,
             sized(table(logged_rules, both_sets)),
             PortState::guarded,
             {},
             2,
             1,
             KnockCounters{5, 2, 41}},
        Case{"knock_log_off_in_the_ruleset",
             logged_config,
             sized(table(normal_rules, both_sets)),
             PortState::tampered,
             {"chain port_22 (knock log off)"},
             2,
             1,
             {}},
        Case{"knock_log_on_in_the_ruleset",
             plain_config,
             sized(table(logged_rules, both_sets)),
             PortState::tampered,
             {"chain port_22 (knock log on)"},
             2,
             1,
             KnockCounters{5, 2, 41}},
        // A code of two windows ago (long expired, as from a restored snapshot), or one no key gives.
        Case{"expired_window_code_in_the_valid_set",
             plain_config,
             sized(table(normal_rules, set_block("valid_seq_22", code_at("a", 0) + ", " + code_at("a", 2)) +
                                           set_block("invalidated_seq_22", ""))),
             PortState::tampered,
             {"foreign elements in set valid_seq_22"},
             2,
             0,
             {}},
        Case{"made_up_code_beside_a_damaged_set",
             plain_config,
             sized(table(normal_rules,
                         set_block("valid_seq_22", "1234") + edited_flags(set_block("invalidated_seq_22", "")))),
             PortState::tampered,
             {"set invalidated_seq_22", "foreign elements in set valid_seq_22"},
             1,
             0,
             {}},
        Case{"closed", plain_config, table("\t\tdrop # handle 10\n", ""), PortState::closed, {}, {}, {}, {}},
        Case{"closed_with_the_other_verdict",
             plain_config,
             table("\t\treject # handle 10\n", ""),
             PortState::tampered,
             {"chain port_22", "set valid_seq_22", "set invalidated_seq_22"},
             {},
             {},
             {}},
        Case{"closed_without_a_jump",
             plain_config,
             table("\t\tdrop # handle 10\n", "", ""),
             PortState::tampered,
             {"jump rule"},
             {},
             {},
             {}},
        Case{"guarded_on_prerouting",
             forwarded_config,
             sized(table(normal_rules, both_sets, "prerouting")),
             PortState::guarded,
             {},
             2,
             1,
             {},
             "prerouting"},
        // As a daemon not yet reloaded after the setting was added left it.
        Case{"jump_left_in_input",
             forwarded_config,
             sized(table(normal_rules, both_sets)),
             PortState::tampered,
             {"prerouting chain", "jump rule"},
             2,
             1,
             {},
             "prerouting"},
        Case{"jump_on_prerouting_without_the_setting",
             plain_config,
             sized(table(normal_rules, both_sets, "prerouting")),
             PortState::tampered,
             {"jump rule"},
             2,
             1,
             {}},
        Case{"chain_missing",
             plain_config,
             "table inet wicketry { # handle 1\n\tchain input { # handle 5\n"
             "\t\ttype filter hook input priority 20; policy accept;\n\t}\n}\n",
             PortState::missing,
             {"chain port_22"},
             {},
             {},
             {}},
        Case{"sets_of_the_wrong_size",
             plain_config,
             table(normal_rules, both_sets),
             PortState::tampered,
             {"set valid_seq_22", "set invalidated_seq_22"},
             2,
             1,
             {}},
        Case{"extra_rule",
             plain_config,
             sized(table("\t\taccept # handle 12\n" + normal_rules, both_sets)),
             PortState::tampered,
             {"chain port_22"},
             2,
             1,
             {}},
        Case{"guarded_with_reuse",
             reuse_config,
             sized(table(reuse_rules, both_sets + reuse_sets)),
             PortState::guarded,
             {},
             2,
             1,
             {}},
        // Both families' admissions are counted as one figure.
        Case{"guarded_with_reuse_and_knock_log",
             logged_reuse_config,
             sized(table(logged_reuse_rules, both_sets + reuse_sets)),
             PortState::guarded,
             {},
             2,
             1,
             KnockCounters{5, 2, 41, 7}},
        Case{"reuse_set_missing",
             reuse_config,
             sized(table(reuse_rules, both_sets + reuse_block("4", "ip", ""))),
             PortState::tampered,
             {"set reuse6_seq_22"},
             2,
             1,
             {}},
        Case{"reuse_in_the_ruleset_without_the_setting",
             plain_config,
             sized(table(reuse_rules, both_sets + reuse_sets)),
             PortState::tampered,
             {"chain port_22"},
             2,
             1,
             {}},
        Case{"reuse_setting_without_its_rules",
             reuse_config,
             sized(table(normal_rules, both_sets + reuse_sets)),
             PortState::tampered,
             {"chain port_22"},
             2,
             1,
             {}},
        // Closed by a stop with leave_policy: the reuse sets went with the others.
        Case{"closed_with_reuse", reuse_config, table("\t\tdrop # handle 10\n", ""), PortState::closed, {}, {}, {}, {}},
        Case{"dormant_table",
             plain_config,
             sized(table(normal_rules, "\tflags dormant\n" + both_sets)),
             PortState::tampered,
             {"table dormant"},
             2,
             1,
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the whole document, so the order of members, the spacing and the final newline are
// fixed too. The second port differs from the first in key count, verdict and path, and shows null
// for what cannot be read.
TEST(RenderJson, OneStableDocument) {
    // The listing has port 22 only, so port 80 is missing and its codes and counters are null. Its
    // window and set size are still given, since they follow from the configuration: one key gives
    // 22, where two give 44.
    const auto listing = nft::parse_table_listing(sized(table(logged_rules, both_sets)));
    const auto config =
        parse("ports: {22: {psk: [a, b]}, 80: {psk: c, reject: true, guard_forwarded: true}}\nlog_knocks: true\n");
    // The two families differ here, so a mix-up of IPv4 and IPv6 would show in the output.
    EXPECT_EQ(render_json(assess(config, &listing, t, install::Forwarding{true, false})),
              "{\"time\": 1700000015, \"table\": true, \"knock_log\": true, "
              "\"forwarding\": {\"ipv4\": true, \"ipv6\": false}, \"ports\": ["
              "{\"port\": 22, \"state\": \"guarded\", \"problems\": [], \"keys\": 2, \"period\": 30, "
              "\"tolerance\": 10, \"verdict\": \"drop\", \"path\": \"input\", \"guards_forwarded\": false, "
              "\"window\": 56666667, \"next_window_in\": 25, "
              "\"valid_codes\": 2, \"spent_codes\": 1, \"set_size\": 44, "
              "\"counters\": {\"admitted\": 5, \"replayed\": 2, \"refused\": 41}}, "
              "{\"port\": 80, \"state\": \"missing\", \"problems\": [\"chain port_80\"], \"keys\": 1, \"period\": 30, "
              "\"tolerance\": 10, \"verdict\": \"reject\", \"path\": \"prerouting\", \"guards_forwarded\": true, "
              "\"window\": 56666667, \"next_window_in\": 25, "
              "\"valid_codes\": null, \"spent_codes\": null, \"set_size\": 22, \"counters\": null}], "
              "\"daemon\": {\"running\": false, \"pid\": null, \"config\": null, \"learning\": null, "
              "\"learning_stopped\": null}, \"pending\": []}\n");
    // Unreadable sysctls: the member stays, as null.
    EXPECT_TRUE(render_json(assess(config, nullptr, t, std::nullopt))
                    .starts_with("{\"time\": 1700000015, \"table\": false, \"knock_log\": true, \"forwarding\": null, "
                                 "\"ports\": [{"));
}

// The keys are long, distinctive words, and the listing holds their real codes, so either would
// stand out if the text included it.
TEST(RenderText, NeverAKeyOrACode) {
    const auto codes = code_at("secretkey1", 0) + ", " + code_at("secretkey2", 1);
    const auto listing = nft::parse_table_listing(
        sized(table(normal_rules, set_block("valid_seq_22", codes) + set_block("invalidated_seq_22", "77"))));
    const auto text = render_text(
        assess(parse("ports: {22: {psk: [secretkey1, secretkey2]}}\n"), &listing, t, install::Forwarding{}));
    // Only the first key's code is looked for by name; the exact comparison that follows rules out
    // the second code and both keys, since the expected text has none of them.
    EXPECT_EQ(text.find(code_at("secretkey1", 0)), std::string::npos);
    EXPECT_EQ(text,
              "table inet wicketry: present\n"
              "forwarding: off\n"
              "daemon: not running\n"
              "\n"
              "port 22: guarded\n"
              "  keys: 2\n"
              "  period: 30s, tolerance: 10s, verdict: drop\n"
              "  path: input (connections to this host only)\n"
              "  window: 56666667, next in 25s\n"
              "  codes: 2 valid, 1 spent, set size 44\n");
}

// With no table, the lines that depend on the configuration alone are still printed: path, window
// and a set size of 44. The codes line says "no sets", which differs from a count of 0.
TEST(RenderText, ForwardingAfterTheKnockLogAndThePathOfAPortThatGuardsForwarded) {
    const auto config = parse("ports: {22: {psk: [a, b], guard_forwarded: true}}\nlog_knocks: true\n");
    EXPECT_EQ(render_text(assess(config, nullptr, t, install::Forwarding{true, true})),
              "table inet wicketry: absent\n"
              "knock log: on (nflog group 30569)\n"
              "forwarding: on (IPv4 and IPv6)\n"
              "daemon: not running\n"
              "\n"
              "port 22: missing (table)\n"
              "  keys: 2\n"
              "  period: 30s, tolerance: 10s, verdict: drop\n"
              "  path: prerouting (connections to this host and forwarded ones)\n"
              "  window: 56666667, next in 25s\n"
              "  codes: no sets, set size 44\n");
}

// A port with reuse says so, with the pairs of address and code it holds and,
// with the knock log, how many connections got in again; other ports' text and
// objects are as they were.
TEST(RenderText, APortWithReuseHasItsLineAndItsCount) {
    // The reuse line adds up both families' sets, 2 and 1 pairs. The last figure on the knocks
    // line is the sum of both reuse counters, 3 and 4.
    const auto listing = nft::parse_table_listing(sized(table(logged_reuse_rules, both_sets + reuse_sets)));
    const auto status = assess(parse(logged_reuse_config), &listing, t, install::Forwarding{});
    EXPECT_EQ(render_text(status),
              "table inet wicketry: present\n"
              "knock log: on (nflog group 30569)\n"
              "forwarding: off\n"
              "daemon: not running\n"
              "\n"
              "port 22: guarded\n"
              "  keys: 2\n"
              "  period: 30s, tolerance: 10s, verdict: drop\n"
              "  path: input (connections to this host only)\n"
              "  window: 56666667, next in 25s\n"
              "  codes: 2 valid, 1 spent, set size 44\n"
              "  reuse: from the knocking address until the code expires, 3 held\n"
              "  knocks: 5 admitted, 2 replayed, 41 refused, 7 admitted again\n");
    // The reuse members appear only for a port with reuse: RenderJson.OneStableDocument compares a
    // whole document without reuse, and `admitted_again`, `reuse_from_source` and `reuse_entries`
    // are not in it.
    EXPECT_EQ(render_json(status),
              "{\"time\": 1700000015, \"table\": true, \"knock_log\": true, "
              "\"forwarding\": {\"ipv4\": false, \"ipv6\": false}, \"ports\": ["
              "{\"port\": 22, \"state\": \"guarded\", \"problems\": [], \"keys\": 2, \"period\": 30, "
              "\"tolerance\": 10, \"verdict\": \"drop\", \"path\": \"input\", \"guards_forwarded\": false, "
              "\"window\": 56666667, \"next_window_in\": 25, "
              "\"valid_codes\": 2, \"spent_codes\": 1, \"set_size\": 44, "
              "\"counters\": {\"admitted\": 5, \"replayed\": 2, \"refused\": 41, \"admitted_again\": 7}, "
              "\"reuse_from_source\": true, \"reuse_entries\": 3}], "
              "\"daemon\": {\"running\": false, \"pid\": null, \"config\": null, \"learning\": null, "
              "\"learning_stopped\": null}, \"pending\": []}\n");

    // No table: the line stays, with nothing held.
    const auto absent = render_text(assess(parse(reuse_config), nullptr, t, install::Forwarding{}));
    EXPECT_TRUE(
        absent.ends_with("  codes: no sets, set size 44\n"
                         "  reuse: from the knocking address until the code expires, - held\n"))
        << absent;
}

// The top block's forwarding line, for each reading of the sysctls.
TEST(RenderText, ForwardingLine) {
    const auto config = parse(plain_config);
    // No value stands for sysctls that could not be read, and must give "unknown" and not "off".
    const std::vector<std::pair<std::optional<install::Forwarding>, std::string>> cases{
        {install::Forwarding{true, false}, "forwarding: on (IPv4)\n"},
        {install::Forwarding{false, true}, "forwarding: on (IPv6)\n"},
        {install::Forwarding{false, false}, "forwarding: off\n"},
        {std::nullopt, "forwarding: unknown\n"}};
    for (const auto& [forwarding, line] : cases) {
        const auto text = render_text(assess(config, nullptr, t, forwarding));
        // Cuts out the top block with its last newline. If there were no blank line, npos + 1
        // wraps to 0, the cut is empty and the comparison fails, so a missing separator cannot
        // pass unnoticed.
        EXPECT_EQ(text.substr(0, text.find("\n\n") + 1),
                  "table inet wicketry: absent\n" + line + "daemon: not running\n");
    }
}

// A running daemon's ports are judged against what it has in force: an edit
// of the file not yet reloaded is pending, never tampering.
TEST(InForce, JudgedAgainstTheSettingsInForceWithTheFilesEditPending) {
    const auto listing = nft::parse_table_listing(sized(table(normal_rules, both_sets)));
    // The settings in force are built from the plain configuration: period 30, no knock log, and
    // port 22 alone.
    const auto running = install::in_force(parse(plain_config), "0.4.1", 4321, "/etc/w.yaml");
    // Departs from those settings in three ways: a longer period, a new port and the knock log.
    // The keys of port 22 stay the same, which matters for the check of foreign elements further
    // down.
    const auto edited = parse("ports: {22: {psk: [a, b], period: 60}, 23: {psk: c}}\nlog_knocks: true\n");

    // The settings in force come first and the file second; the first decide which ports are
    // judged and how, the second what is pending.
    const auto status = assess(running, edited, &listing, t, install::Forwarding{});
    // Port 23 is in the file only, so it shows up as pending and has no entry among the ports.
    ASSERT_EQ(status.ports.size(), 1u);
    EXPECT_EQ(state_name(status.ports[0].state), "guarded");
    EXPECT_TRUE(status.ports[0].problems.empty());
    EXPECT_EQ(status.ports[0].period, 30u);
    EXPECT_EQ(status.ports[0].set_size, two_key_size);
    // The knock log too is the one in force; the file's `log_knocks: true` appears only as a
    // pending change of port 22.
    EXPECT_FALSE(status.knock_log);
    // Pending edits leave the exit status at 0 while the daemon runs and its port is guarded.
    EXPECT_EQ(exit_status(status), 0);
    EXPECT_EQ(render_text(status),
              "table inet wicketry: present\n"
              "forwarding: off\n"
              "daemon: running (pid 4321, configuration '/etc/w.yaml')\n"
              "\n"
              "pending:\n"
              "  port 22: period 30s → 60s, log_knocks false → true\n"
              "  port 23: added\n"
              "\n"
              "port 22: guarded\n"
              "  keys: 2\n"
              "  period: 30s, tolerance: 10s, verdict: drop\n"
              "  path: input (connections to this host only)\n"
              "  window: 56666667, next in 25s\n"
              "  codes: 2 valid, 1 spent, set size 44\n");
    EXPECT_TRUE(render_json(status).ends_with(
        "\"daemon\": {\"running\": true, \"pid\": 4321, \"config\": \"/etc/w.yaml\", \"learning\": true, "
        "\"learning_stopped\": null}, \"pending\": ["
        "{\"port\": 22, \"change\": \"changed\", \"settings\": [\"period 30s → 60s\", \"log_knocks false → true\"]}, "
        "{\"port\": 23, \"change\": \"added\", \"settings\": []}]}\n"));

    // The same listing against the edited file alone is tampering.
    EXPECT_EQ(state_name(assess(edited, &listing, t, install::Forwarding{}).ports[0].state), "tampered");

    // The valid set is judged with the file's keys only where they are the keys in force.
    const auto foreign = nft::parse_table_listing(sized(table(
        normal_rules, set_block("valid_seq_22", code_at("a", 0) + ", 1234") + set_block("invalidated_seq_22", ""))));
    // The file lists the keys in force, a and b, so the codes they can give are known, and 1234 is
    // reported as foreign.
    EXPECT_EQ(assess(running, edited, &foreign, t, install::Forwarding{}).ports[0].problems,
              std::vector<std::string>{"foreign elements in set valid_seq_22"});
    // With b replaced by c, the file no longer describes the keys in force. The element 1234 might
    // then be a code of b, so it is not reported and the port stays guarded.
    const auto rekeyed = parse("ports: {22: {psk: [a, c]}}\n");
    EXPECT_EQ(state_name(assess(running, rekeyed, &foreign, t, install::Forwarding{}).ports[0].state), "guarded")
        << "key b in force is not in the file: its codes are unknown";
}

// A daemon with a setting on that changes the ruleset: its port, installed so,
// is guarded when judged by the record the daemon writes, read back. A record
// or a plan without the setting would expect the ruleset without it: tampered.
TEST(InForce, ASettingThatChangesTheRulesetIsPartOfWhatIsJudged) {
    // Each row pairs a configuration with the listing its ruleset would give, so the only possible
    // cause of a tampered result is a setting lost on the way.
    struct Row {
        const char* name;
        const char* config;
        std::string listing;
    };
    const std::vector<Row> rows{
        {"guard_forwarded", forwarded_config, sized(table(normal_rules, both_sets, "prerouting"))},
        {"reuse_from_source", reuse_config, sized(table(reuse_rules, both_sets + reuse_sets))},
        {"log_knocks", logged_config, sized(table(logged_rules, both_sets))},
    };
    for (const auto& row : rows) {
        const auto file = parse(row.config);
        // Writing the record and reading it back is the point of the test: a setting that either
        // direction left out would be off in `published`, and the port would then be judged
        // against the wrong ruleset.
        const auto published =
            install::parse_in_force(install::format_in_force(install::in_force(file, "0.4.1", 1, "/c")));
        ASSERT_TRUE(published) << row.name << ": " << published.error();
        const auto listing = nft::parse_table_listing(row.listing);
        const auto status = assess(*published, file, &listing, t, install::Forwarding{});
        ASSERT_EQ(status.ports.size(), 1u) << row.name;
        EXPECT_EQ(state_name(status.ports[0].state), "guarded") << row.name;
        // The text after `<<` is evaluated only when the check fails, so `front()` is reached only
        // with at least one problem present.
        EXPECT_TRUE(status.ports[0].problems.empty()) << row.name << ": " << status.ports[0].problems.front();
        // The record and the file come from the same configuration, so a difference listed here
        // would mean the record did not keep a setting.
        EXPECT_TRUE(status.pending.empty()) << row.name;
        // The same ruleset judged as if the setting were off.
        EXPECT_EQ(state_name(assess(parse(plain_config), &listing, t, install::Forwarding{}).ports[0].state),
                  "tampered")
            << row.name;
    }
}

// A daemon that names a layout this ctl does not know: a ruleset that differs
// from the per-port one may be that layout, so its ports are not called
// tampered, nor guarded; the record says which layout and status says why.
TEST(InForce, ALayoutUnknownHereLeavesThePortsUnjudged) {
    // The knock-log rules do not match the plain configuration, so in a known layout this listing
    // would be tampered. That makes the unjudged result below attributable to the layout name.
    const auto listing = nft::parse_table_listing(sized(table(logged_rules, both_sets)));
    const auto file = parse(plain_config);
    auto written = install::in_force(file, "0.5.0", 4321, "/etc/w.yaml");
    written.layout = "one-chain";
    // Reading the record back must succeed for a layout name that is not known here; refusing it
    // would lose the pid, the configuration path and the reason shown in the status.
    const auto running = install::parse_in_force(install::format_in_force(written));
    ASSERT_TRUE(running) << running.error();

    const auto status = assess(*running, file, &listing, t, install::Forwarding{});
    ASSERT_EQ(status.ports.size(), 1u);
    EXPECT_EQ(state_name(status.ports[0].state), "unjudged");
    EXPECT_TRUE(status.ports[0].problems.empty());
    // Unjudged counts as a failure for the exit status, although the port has no problems listed.
    EXPECT_EQ(exit_status(status), 1);
    EXPECT_EQ(render_text(status),
              "table inet wicketry: present\n"
              "forwarding: off\n"
              "daemon: running (pid 4321, configuration '/etc/w.yaml')\n"
              "\n"
              "port 22: unjudged (the daemon's layout one-chain is unknown to this wicketry-nftables-ctl)\n"
              "  keys: 2\n"
              "  period: 30s, tolerance: 10s, verdict: drop\n"
              "  path: input (connections to this host only)\n"
              "  window: 56666667, next in 25s\n"
              "  codes: not read, set size 44\n");
    const auto json = render_json(status);
    // An unjudged port has no problems, and its counts are null although the listing does hold
    // both sets and the counters: nothing is read from a ruleset whose layout is unknown. The
    // daemon object names the layout.
    EXPECT_NE(json.find("{\"port\": 22, \"state\": \"unjudged\", \"problems\": [], "), std::string::npos) << json;
    EXPECT_NE(json.find("\"valid_codes\": null, \"spent_codes\": null, \"set_size\": 44, \"counters\": null}"),
              std::string::npos)
        << json;
    EXPECT_TRUE(
        json.ends_with("\"learning\": true, \"learning_stopped\": null, \"unknown_layout\": \"one-chain\"}, "
                       "\"pending\": []}\n"))
        << json;

    // The same record in the per-port layout: the knock-log rules the file does not ask for differ.
    written.layout = "per-port";
    EXPECT_EQ(state_name(assess(written, file, &listing, t, install::Forwarding{}).ports[0].state), "tampered");
}

// Covers a daemon known only by its pid. Both optionals are empty, so the text says the settings
// are not published, and learning counts as true because no reason against it is given.
TEST(RenderText, ARunningDaemonThatPublishedNothing) {
    auto status = assess(parse(plain_config), nullptr, t, install::Forwarding{});
    status.daemon = {true, 77, std::nullopt, std::nullopt};
    const auto text = render_text(status);
    // The search text runs from the daemon line through the blank line to the port, so it also
    // proves that no learning or pending lines come between.
    EXPECT_NE(text.find("\ndaemon: running (pid 77, settings in force not published)\n\nport 22"), std::string::npos)
        << text;
    EXPECT_NE(render_json(status).find("\"daemon\": {\"running\": true, \"pid\": 77, \"config\": null, "
                                       "\"learning\": true, \"learning_stopped\": null}"),
              std::string::npos);
}

// A reason in the last field of `daemon` means learning has stopped. It adds a line of its own to
// the text and turns `learning` to false in the JSON.
TEST(RenderText, ADaemonThatLearnsNoSpentCodesSaysWhyAndFails) {
    auto status = assess(parse(plain_config), nullptr, t, install::Forwarding{});
    status.daemon = {true, 77, std::nullopt, "cannot bind nflog group 30569: busy"};
    const auto text = render_text(status);
    EXPECT_NE(text.find("\ndaemon: running (pid 77, settings in force not published)\nlearning: stopped (cannot bind "
                        "nflog group 30569: busy): spent codes are not learned, so a flushed ruleset could admit a "
                        "replay\n"),
              std::string::npos)
        << text;
    EXPECT_NE(render_json(status).find("\"learning\": false, \"learning_stopped\": \"cannot bind nflog group 30569: "
                                       "busy\"}"),
              std::string::npos);
    // Assessed without a table, the ports are missing, and that alone would give exit status 1.
    // Setting them to guarded leaves the stopped learning as the only cause, and clearing the
    // reason then brings the status to 0.
    for (auto& port : status.ports) port.state = PortState::guarded;
    EXPECT_EQ(exit_status(status), 1);
    status.daemon.not_learning.reset();
    EXPECT_EQ(exit_status(status), 0);
}

// A daemon killed leaves its ruleset as installed, and nobody issues codes for it.
TEST(MarkUnattended, GuardedPortsWithoutADaemon) {
    auto status = assess(parse(plain_config), nullptr, t, install::Forwarding{});
    // Replaces the assessed ports by three blank ones, so that the states set below are all the
    // marking has to go by.
    status.ports = {PortStatus{}, PortStatus{}, PortStatus{}};
    status.ports[0].state = PortState::guarded;
    status.ports[1].state = PortState::closed;
    status.ports[2].state = PortState::tampered;
    // Takes the status by value, so each call marks a copy and the next one starts from the same
    // states. The views are returned after that copy is gone, so the names must not point into it.
    const auto marked = [](Status status) {
        mark_unattended(status);
        std::vector<std::string_view> names;
        for (const auto& port : status.ports) names.push_back(state_name(port.state));
        return names;
    };
    EXPECT_EQ(marked(status), (std::vector<std::string_view>{"unattended", "closed", "tampered"}));
    status.daemon.running = true;
    // A running daemon leaves all three states alone; without one, only the guarded port changes,
    // since a closed or tampered port already has a state that tells more.
    EXPECT_EQ(marked(status), (std::vector<std::string_view>{"guarded", "closed", "tampered"}));
    status.daemon.running = false;
    // Marks the status itself this time, since the rendering below needs the changed state and the
    // calls above changed copies.
    mark_unattended(status);
    EXPECT_NE(render_text(status).find(": unattended (no daemon issues codes: closed to every knock once the codes "
                                       "held expire)\n"),
              std::string::npos);
}

// 0 only with a daemon running and every port guarded; pending edits do not count.
TEST(ExitStatus, PerDaemonAndPortStates) {
    // `pending` has a row of its own beside guarded ports because it must not raise the result,
    // whereas a single port that is not guarded does, wherever it stands in the list.
    struct Row {
        bool running;
        std::vector<PortState> states;
        bool pending;
        int expected;
    };
    // An empty list of ports counts as all guarded, so the result then depends on the daemon
    // alone: 0 with it running, 1 without.
    const std::vector<Row> rows{
        {true, {PortState::guarded, PortState::guarded}, false, 0},
        {true, {PortState::guarded}, true, 0},
        {true, {}, false, 0},
        {false, {PortState::guarded}, false, 1},
        {false, {}, false, 1},
        {true, {PortState::guarded, PortState::closed}, false, 1},
        {true, {PortState::missing}, false, 1},
        {true, {PortState::tampered, PortState::guarded}, false, 1},
        {true, {PortState::unjudged}, false, 1},
    };
    for (const auto& row : rows) {
        // A fresh Status for each row, so ports and pending edits do not carry over from the one
        // before.
        Status status;
        status.daemon.running = row.running;
        for (const auto state : row.states) status.ports.emplace_back().state = state;
        if (row.pending) status.pending.push_back({std::uint16_t{22}, Change::added, {}});
        EXPECT_EQ(exit_status(status), row.expected)
            << "running " << row.running << ", " << row.states.size() << " ports, pending " << row.pending;
    }
}

}  // namespace
}  // namespace wicketry::ctl
