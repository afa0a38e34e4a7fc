// The reading rules: which documents become which Config, and which fail with
// which message.
#include <gtest/gtest.h>

#include "config/read.hpp"
#include "wicketry_test/config_builders.hpp"

namespace wicketry::config {
namespace {

using test_support::config;
using test_support::list;
using test_support::Port;
using test_support::single;

// Text for failed assertions. The Config itself is not printed, only the fact that there is one.
std::string show(const std::expected<Config, YamlError>& result) {
    if (!result) return "error: " + result.error().display();
    return "a Config";
}

// A document that must read without error, and the Config it must give. Since Configs compare as
// written, a field the document leaves out must be unset in expected, not filled with its default.
struct Accepted {
    const char* name;
    std::string document;
    Config expected;
};

// Names the case instead of dumping its bytes.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class ReadAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ReadAccepts, Document) {
    const auto result = read_config(GetParam().document);
    // Stops the test on an error, because the next line dereferences the result. show() accepts
    // both outcomes, so it can be streamed without a check of its own.
    ASSERT_TRUE(result.has_value()) << show(result);
    EXPECT_EQ(*result, GetParam().expected);
}

// A repeated port is replaced whole: `22: {psk: a, period: 5}` followed by `22: {psk: b}` leaves
// no period behind. Null counts as unset, false does not. Leading zeros are decimal, so `022` is
// port 22 and `010` is 10. Only lower-case `true` and `false` are booleans, hence `yes` and `True`
// are usable as keys, and quotes or `!!str` turn digits into a key. In the positional form a
// Config is [ports, global, leave_policy] and a section is [psk, period, tolerance, reject], with
// `~` for an element left unset. Unknown fields are skipped, among them log_knocks inside a port's
// section.
INSTANTIATE_TEST_SUITE_P(
    Rules, ReadAccepts,
    ::testing::Values(
        Accepted{"only_empty_ports", "ports: {}\n", config({})},
        Accepted{"full_example",
                 "ports:\n"
                 "  22:\n"
                 "    psk: one key\n"
                 "  443:\n"
                 "    psk: [current, previous]\n"
                 "    period: 60\n"
                 "    reject: true\n"
                 "    guard_forwarded: false\n"
                 "    reuse_from_source: true\n"
                 "global:\n"
                 "  tolerance: 5\n"
                 "  guard_forwarded: true\n"
                 "  reuse_from_source: false\n"
                 "leave_policy: true\n",
                 config({{22, Port().psk("one key")},
                         {443, Port()
                                   .psk(list({"current", "previous"}))
                                   .period(60)
                                   .reject(true)
                                   .guard_forwarded(false)
                                   .reuse_from_source(true)}},
                        Port().tolerance(5).guard_forwarded(true).reuse_from_source(false), true)},
        Accepted{"port_bounds", "ports: {0: {psk: a}, 65535: {psk: b}}",
                 config({{0, Port().psk("a")}, {65535, Port().psk("b")}})},
        Accepted{"later_port_replaces_earlier", "ports:\n  22: {psk: a, period: 5}\n  22: {psk: b}\n",
                 config({{22, Port().psk("b")}})},
        Accepted{"unknown_keys_ignored",
                 "comment: [1, 2, {x: y}]\nports:\n  22: {psk: a, perod: 5, period: 6, period_s: 7}\nextra: ~\n",
                 config({{22, Port().psk("a").period(6)}})},
        Accepted{
            "nulls_are_unset",
            "ports:\n  22: {psk: ~, period: null, tolerance: , reject: ~, guard_forwarded: ~, reuse_from_source: ~}\n"
            "global: ~\n"
            "leave_policy: NULL\n",
            config({{22, Port()}})},
        Accepted{"empty_global_value", "ports: {}\nglobal:\n", config({})},
        Accepted{"global_empty_section", "ports: {}\nglobal: {}\n", config({}, Port())},
        Accepted{"false_is_a_value", "ports: {22: {reject: false}}\nleave_policy: false\n",
                 config({{22, Port().reject(false)}}, std::nullopt, false)},
        Accepted{"quoted_digits_are_a_key", "ports: {22: {psk: \"123456\"}, 23: {psk: ['007', \"8\"]}}",
                 config({{22, Port().psk("123456")}, {23, Port().psk(list({"007", "8"}))}})},
        Accepted{"tagged_str_is_a_key", "ports: {22: {psk: !!str 123}}", config({{22, Port().psk("123")}})},
        Accepted{"empty_list", "ports: {22: {psk: []}}", config({{22, Port().psk(list({}))}})},
        Accepted{"repeated_key_in_list", "ports: {22: {psk: [a, a]}}", config({{22, Port().psk(list({"a", "a"}))}})},
        Accepted{"spaces_kept", "ports: {22: {psk: '  padded  '}}", config({{22, Port().psk("  padded  ")}})},
        Accepted{"empty_string_reads", "ports: {22: {psk: ''}}", config({{22, Port().psk("")}})},
        Accepted{"block_scalar", "ports:\n  22:\n    psk: |\n      line\n", config({{22, Port().psk("line\n")}})},
        Accepted{"text_that_only_looks_special", "ports: {22: {psk: [yes, True, 1.2.3, 0x, 12ab, .5x]}}",
                 config({{22, Port().psk(list({"yes", "True", "1.2.3", "0x", "12ab", ".5x"}))}})},
        Accepted{"utf8_key", "ports: {22: {psk: \"clé \xF0\x9F\x94\x91\"}}",
                 config({{22, Port().psk("clé \xF0\x9F\x94\x91")}})},
        Accepted{"largest_u64", "ports: {22: {period: 18446744073709551615, tolerance: 0}}",
                 config({{22, Port().period(18446744073709551615u).tolerance(0)}})},
        Accepted{"leading_zeros_are_decimal", "ports: {022: {period: 010}}", config({{22, Port().period(10)}})},
        Accepted{"quoted_field_names", "\"ports\": {22: {'psk': a}}", config({{22, Port().psk("a")}})},
        Accepted{"byte_order_mark", "\xEF\xBB\xBFports: {}", config({})},
        Accepted{"positional_config", "[{22: {psk: a}}, {period: 60}, true]",
                 config({{22, Port().psk("a")}}, Port().period(60), true)},
        Accepted{"positional_config_nulls", "- {}\n- ~\n- ~\n", config({})},
        Accepted{"positional_port", "ports: {22: [[a, b], 60, ~, true]}\nglobal: [~, ~, 3, ~]",
                 config({{22, Port().psk(list({"a", "b"})).period(60).reject(true)}}, Port().tolerance(3))},
        Accepted{"aliases", "global: &g {psk: shared}\nports: {22: *g, 23: {psk: &k [x]}, 24: {psk: *k}}",
                 config({{22, Port().psk("shared")}, {23, Port().psk(list({"x"}))}, {24, Port().psk(list({"x"}))}},
                        Port().psk("shared"))},
        Accepted{"log_knocks_on", "ports: {}\nlog_knocks: true\n", test_support::with_log_knocks(config({}), true)},
        Accepted{"log_knocks_off", "log_knocks: false\nports: {}\n", test_support::with_log_knocks(config({}), false)},
        Accepted{"log_knocks_null_is_unset", "ports: {}\nlog_knocks: ~\n", config({})},
        Accepted{"log_knocks_in_port_section_ignored", "ports: {22: {psk: a, log_knocks: true}}",
                 config({{22, Port().psk("a")}})},
        Accepted{"explicit_document_markers", "%YAML 1.2\n---\nports: {}\n...\n", config({})}),
    [](const auto& info) { return std::string(info.param.name); });

// A document that must fail. The fragment may include the path in front of the message or the
// position behind it, because it is looked up in the display form; many cases give just the part
// that matters to them.
struct Refused {
    const char* name;
    std::string document;
    std::string message;  // a fragment of the display form
};

// Names the case instead of dumping its bytes.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class ReadRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ReadRefuses, Document) {
    const auto result = read_config(GetParam().document);
    // A Config here would make the error() calls below invalid, so the test ends at this point.
    ASSERT_FALSE(result.has_value()) << "read as a Config";
    EXPECT_NE(result.error().display().find(GetParam().message), std::string::npos) << result.error().display();
}

// The same text answers whatever is neither a string nor a list of strings, whether the wrong
// value is `psk` itself or one element of its list. The message therefore does not say which
// element was at fault.
constexpr const char* untagged = "data did not match any variant of untagged enum PskPortConfig";

INSTANTIATE_TEST_SUITE_P(
    Rules, ReadRefuses,
    ::testing::Values(
        // Document level.
        Refused{"empty", "", "EOF while parsing a value"},
        Refused{"only_comments", "# nothing\n  # here\n", "EOF while parsing a value"},
        Refused{"two_documents", "ports: {}\n---\nports: {}\n",
                "deserializing from YAML containing more than one document is not supported at line 2 column 1"},
        Refused{"second_document_empty", "ports: {}\n---\n", "more than one document"},
        Refused{"syntax_error", "ports: {22: [a, b}\n", " at line 1 column "},
        Refused{"undefined_alias", "ports: *nowhere\n", " at line 1 column "},
        Refused{"not_utf8", "ports: {}\npsk: \"\xC3\x28\"\n",
                "invalid utf-8 sequence of 1 bytes from index 16 at line 2 column 7"},
        Refused{"truncated_utf8", "ports: {}\n# \xE2\x82", "incomplete utf-8 byte sequence from index 12"},
        Refused{"zero_byte", std::string("ports: {}\n#\0", 12),
                "character U+0000 is not allowed in YAML at line 2 column 2"},
        Refused{"c1_control", "ports: {}\n# \xC2\x80", "character U+0080 is not allowed"},
        Refused{"scalar_document", "hello\n",
                "invalid type: string of 5 bytes, expected struct Config at line 1 column 1"},
        Refused{"null_document", "---\n", "invalid type: null, expected struct Config"},
        // Fields.
        Refused{"missing_ports", "global: {psk: a}\n", "missing field `ports` at line 1 column 1"},
        Refused{"misspelt_ports", "prots: {22: {psk: a}}\n", "missing field `ports`"},
        Refused{"duplicate_ports", "ports: {}\nports: {}\n", "duplicate field `ports` at line 2 column 1"},
        Refused{"duplicate_global", "ports: {}\nglobal: {}\nglobal: {}\n", "duplicate field `global`"},
        Refused{"duplicate_leave_policy", "ports: {}\nleave_policy: true\nleave_policy: true\n",
                "duplicate field `leave_policy`"},
        Refused{"duplicate_log_knocks", "ports: {}\nlog_knocks: true\nlog_knocks: false\n",
                "duplicate field `log_knocks` at line 3 column 1"},
        Refused{"duplicate_period", "ports:\n  22:\n    period: 5\n    period: 5\n",
                "ports.22: duplicate field `period` at line 4 column 5"},
        Refused{"duplicate_psk_null", "ports: {22: {psk: ~, psk: ~}}", "duplicate field `psk`"},
        Refused{"duplicate_in_global", "ports: {}\nglobal: {reject: true, reject: false}", "duplicate field `reject`"},
        Refused{"duplicate_guard_forwarded", "ports: {22: {guard_forwarded: true, guard_forwarded: true}}",
                "ports.22: duplicate field `guard_forwarded`"},
        Refused{"duplicate_tolerance_positional_port", "ports: {22: {tolerance: 1, tolerance: 1}}",
                "duplicate field `tolerance`"},
        // `ports` and port numbers.
        Refused{"null_ports", "ports:\n", "ports: invalid type: null, expected a map"},
        Refused{"list_ports", "ports: [22]\n", "ports: invalid type: sequence, expected a map"},
        Refused{"port_65536", "ports: {65536: {psk: a}}",
                "ports: invalid value: integer `65536`, expected a port number from 0 to 65535 at line 1 column 9"},
        Refused{"port_huge", "ports: {99999999999999999999999: {psk: a}}",
                "invalid value: integer of 23 bytes, expected a port number"},
        Refused{"port_negative", "ports: {-1: {psk: a}}", "invalid value: integer `-1`"},
        Refused{"port_quoted", "ports: {\"22\": {psk: a}}", "invalid type: string \"22\", expected a port number"},
        Refused{"port_name", "ports: {ssh: {psk: a}}", "invalid type: string \"ssh\""},
        Refused{"port_fraction", "ports: {22.5: {psk: a}}", "invalid type: floating point `22.5`"},
        Refused{"port_hex", "ports: {0x16: {psk: a}}", "invalid value: integer `0x16`"},
        Refused{"port_null_key", "ports: {~: {psk: a}}", "invalid type: null, expected a port number"},
        Refused{"section_scalar", "ports: {22: a}",
                "ports.22: invalid type: string of 1 bytes, expected struct PortConfig"},
        // A key typed where its port's section belongs is never repeated in the message.
        Refused{"section_is_a_key", "ports: {8080: \"c2VjcmV0LWtleS1tYXRlcmlhbA==\"}",
                "ports.8080: invalid type: string of 28 bytes, expected struct PortConfig"},
        Refused{"global_is_a_key", "global: s3cr3t-k3y-m4t3r14l\nports: {}",
                "global: invalid type: string of 19 bytes"},
        Refused{"ports_is_a_key", "ports: s3cr3t-k3y-m4t3r14l",
                "ports: invalid type: string of 19 bytes, expected a map"},
        Refused{"section_null", "ports: {22: ~}", "invalid type: null, expected struct PortConfig"},
        Refused{"global_scalar", "ports: {}\nglobal: 5\n",
                "global: invalid type: integer `5`, expected struct PortConfig"},
        // Booleans.
        Refused{"reject_yes", "ports: {22: {reject: yes}}",
                "ports.22.reject: invalid type: string \"yes\", expected a boolean"},
        Refused{"reject_quoted_true", "ports: {22: {reject: \"true\"}}", "invalid type: string \"true\""},
        Refused{"reject_number", "ports: {22: {reject: 1}}", "invalid type: integer `1`, expected a boolean"},
        Refused{"guard_forwarded_yes", "ports: {22: {guard_forwarded: yes}}",
                "ports.22.guard_forwarded: invalid type: string \"yes\", expected a boolean at line 1 column 31"},
        Refused{"guard_forwarded_number_in_global", "ports: {}\nglobal: {guard_forwarded: 1}",
                "global.guard_forwarded: invalid type: integer `1`, expected a boolean"},
        Refused{"reuse_from_source_quoted", "ports: {22: {reuse_from_source: \"true\"}}",
                "ports.22.reuse_from_source: invalid type: string \"true\", expected a boolean"},
        Refused{"reuse_from_source_list_in_global", "ports: {}\nglobal: {reuse_from_source: [true]}",
                "global.reuse_from_source: invalid type: sequence, expected a boolean"},
        Refused{"duplicate_reuse_from_source", "ports: {22: {reuse_from_source: true, reuse_from_source: false}}",
                "ports.22: duplicate field `reuse_from_source`"},
        Refused{"leave_policy_capital", "ports: {}\nleave_policy: True\n",
                "leave_policy: invalid type: string \"True\", expected a boolean"},
        Refused{"log_knocks_yes", "ports: {}\nlog_knocks: yes\n",
                "log_knocks: invalid type: string \"yes\", expected a boolean at line 2 column 13"},
        // Integers.
        Refused{"period_quoted", "ports: {22: {period: \"30\"}}",
                "ports.22.period: invalid type: string \"30\", expected an unsigned 64-bit integer"},
        Refused{"period_negative", "ports: {22: {period: -1}}", "invalid value: integer `-1`"},
        Refused{"period_plus", "ports: {22: {period: +5}}", "invalid value: integer `+5`"},
        Refused{"period_fraction", "ports: {22: {period: 1.5}}", "invalid type: floating point `1.5`"},
        Refused{"period_overflow", "ports: {22: {period: 18446744073709551616}}",
                "invalid value: integer of 20 bytes, expected an unsigned 64-bit integer"},
        Refused{"tolerance_list", "ports: {}\nglobal: {tolerance: [1]}", "global.tolerance: invalid type: sequence"},
        Refused{"tolerance_bool", "ports: {22: {tolerance: true}}", "invalid type: boolean `true`"},
        Refused{"period_foreign_tag", "ports: {22: {period: !seconds 5}}", "invalid type: value tagged `!seconds`"},
        // Keys.
        Refused{"psk_digits", "ports: {22: {psk: 123456}}", untagged},
        Refused{"psk_bool", "ports: {22: {psk: true}}", untagged},
        Refused{"psk_float", "ports: {22: {psk: 1e3}}", untagged},
        Refused{"psk_map", "ports: {22: {psk: {a: b}}}", untagged},
        Refused{"psk_list_with_digits", "ports: {22: {psk: [good, 42]}}", "ports.22.psk: " + std::string(untagged)},
        Refused{"psk_list_with_null", "ports: {22: {psk: [good, ~]}}", untagged},
        Refused{"psk_list_with_bool", "ports: {22: {psk: [false]}}", untagged},
        Refused{"psk_list_nested", "ports: {22: {psk: [[a]]}}", untagged},
        Refused{"global_psk_digits", "ports: {}\nglobal: {psk: 0x1F}", "global.psk: " + std::string(untagged)},
        // The positional form.
        Refused{"config_too_short", "[{}, ~]", "invalid length 2, expected struct Config with 3 elements"},
        Refused{"config_empty_sequence", "[]", "invalid length 0, expected struct Config with 3 elements"},
        Refused{"config_too_long", "[{}, ~, ~, ~]", "invalid length 4, expected sequence of 3 elements"},
        Refused{"config_null_ports", "[~, ~, ~]", "ports: invalid type: null, expected a map"},
        Refused{"port_too_short", "ports: {22: [a]}",
                "ports.22: invalid length 1, expected struct PortConfig with 4 elements"},
        // guard_forwarded and reuse_from_source have a name only: no fifth element.
        Refused{"port_too_long", "ports: {22: [a, 1, 2, true, true]}",
                "ports.22: invalid length 5, expected sequence of 4 elements"},
        Refused{"global_too_long", "ports: {}\nglobal: [~, ~, ~, ~, true]",
                "global: invalid length 5, expected sequence of 4 elements"},
        Refused{"global_too_short", "ports: {}\nglobal: []", "global: invalid length 0, expected struct PortConfig"},
        // The first problem wins: a bad element before the short length.
        Refused{"positional_element_first", "[{}, ~, maybe]", "leave_policy: invalid type: string \"maybe\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A key pasted where another value belongs is named by its type and length
// only: the message goes to the log and to the checker's output.
struct Pasted {
    const char* name;
    std::string document;
    // Compared in full, so any change of wording, path or position in these messages has to be
    // made here too.
    std::string message;  // the whole display form
    // Kept apart from the document because the document also holds harmless text, such as field
    // names, that the message may well repeat.
    std::string pasted;   // what the message must not repeat
};

void PrintTo(const Pasted& c, std::ostream* os) { *os << c.name; }

// A fixture of its own beside ReadRefuses, since these cases need the whole message and a search
// for what must be absent, not a search for a fragment.
class ReadKeysOutOfPlace : public ::testing::TestWithParam<Pasted> {};

TEST_P(ReadKeysOutOfPlace, AreNotEchoed) {
    const auto result = read_config(GetParam().document);
    ASSERT_FALSE(result.has_value()) << "read as a Config";
    const std::string shown = result.error().display();
    EXPECT_EQ(shown, GetParam().message);
    // The first six characters are enough to look for: a message that cut the value short and
    // showed just its beginning would fail here as well. Each pasted value must therefore be at
    // least that distinctive; its first six characters may not occur in the expected message by
    // chance.
    EXPECT_EQ(shown.find(GetParam().pasted.substr(0, 6)), std::string::npos);
}

// 44 characters long, which is the length the expected messages state. A std::string and not a
// literal, so that the cases can join it to the text around it with +. A key of another length
// would mean changing those messages.
const std::string key = "3q2+7wAbCdEfGhIjKlMnOpQrStUvWxYz0123456789a=";  // as genkey makes them

// The length given is that of the value without its quotes, while the column is that of the
// opening quote: 22 for a value after `ports: {22: {period: `. A tag is counted with its
// exclamation mark, so 44 characters become 45 bytes, and a decimal point makes 27 out of 26
// digits. Length is not the sole reason to withhold a value: `q2+7w/==` has 8 characters and is
// replaced by its length, whereas the typo test expects the equally long `http-alt` to be shown.
// The same holds for a value used as a port number.
INSTANTIATE_TEST_SUITE_P(
    Keys, ReadKeysOutOfPlace,
    ::testing::Values(
        Pasted{"period_quoted", "ports: {22: {period: \"" + key + "\"}}",
               "ports.22.period: invalid type: string of 44 bytes, expected an unsigned 64-bit integer at line 1 "
               "column 22",
               key},
        Pasted{"tolerance_plain", "ports: {}\nglobal:\n  tolerance: " + key + "\n",
               "global.tolerance: invalid type: string of 44 bytes, expected an unsigned 64-bit integer at line 3 "
               "column 14",
               key},
        Pasted{"reject", "ports: {22: {reject: '" + key + "'}}",
               "ports.22.reject: invalid type: string of 44 bytes, expected a boolean at line 1 column 22", key},
        Pasted{"leave_policy", "ports: {}\nleave_policy: \"" + key + "\"\n",
               "leave_policy: invalid type: string of 44 bytes, expected a boolean at line 2 column 15", key},
        Pasted{"port_name", "ports:\n  \"" + key + "\": {psk: a}\n",
               "ports: invalid type: string of 44 bytes, expected a port number from 0 to 65535 at line 2 column 3",
               key},
        Pasted{"tag", "ports: {22: {period: !" + key + " 5}}",
               "ports.22.period: invalid type: value with a tag of 45 bytes, expected an unsigned 64-bit integer at "
               "line 1 column 22",
               key},
        // An all-digit key written without quotes is a number, and as long as a key.
        Pasted{"digits_under_period", "ports: {22: {period: 31415926535897932384626433}}",
               "ports.22.period: invalid value: integer of 26 bytes, expected an unsigned 64-bit integer at line 1 "
               "column 22",
               "31415926535897932384626433"},
        Pasted{"digits_as_port", "ports: {31415926535897932384626433: {psk: a}}",
               "ports: invalid value: integer of 26 bytes, expected a port number from 0 to 65535 at line 1 column 9",
               "31415926535897932384626433"},
        Pasted{"digits_with_a_point", "ports: {22: {tolerance: 3.1415926535897932384626433}}",
               "ports.22.tolerance: invalid type: floating point of 27 bytes, expected an unsigned 64-bit integer at "
               "line 1 column 25",
               "3.1415926535897932384626433"},
        // Plain words are keys too once they are as long as a key should be,
        // and short text with a key's characters is no typo.
        Pasted{"long_word", "ports: {22: {reject: correcthorsebattery}}",
               "ports.22.reject: invalid type: string of 19 bytes, expected a boolean at line 1 column 22",
               "correcthorsebattery"},
        Pasted{"short_base64", "ports: {22: {period: \"q2+7w/==\"}}",
               "ports.22.period: invalid type: string of 8 bytes, expected an unsigned 64-bit integer at line 1 "
               "column 22",
               "q2+7w/=="}),
    [](const auto& info) { return std::string(info.param.name); });

// Typos stay readable: short plain words are quoted as written.
TEST(ReadKeysOutOfPlace, TyposAreStillShown) {
    // Each pair is a document and the description expected after "invalid type: ". Where a value
    // carries a tag, the tag decides its type: `!!str 30` is a string despite its digits, and
    // `!!float 30` is named by the full form of its tag. The vector is a temporary, but the
    // range-based for keeps it alive until the loop ends.
    for (const auto& [document, shown] : std::vector<std::pair<std::string, std::string>>{
             {"ports: {22: {period: 30s}}", "string \"30s\""},
             {"ports: {22: {period: 30 seconds}}", "string \"30 seconds\""},
             {"ports: {22: {period: 2.5}}", "floating point `2.5`"},
             {"ports: {22: {reject: \"\"}}", "string \"\""},
             {"ports: {http-alt: {psk: a}}", "string \"http-alt\""},
             {"ports: {22: {period: !!str 30}}", "string \"30\""},
             {"ports: {22: {period: !!float 30}}", "value tagged `tag:yaml.org,2002:float`"},
         }) {
        const auto result = read_config(document);
        // Ends the whole test and not just this round, so later documents are not tried after an
        // unexpected success; the document is streamed to show which one it was.
        ASSERT_FALSE(result.has_value()) << document;
        EXPECT_NE(result.error().message.find("invalid type: " + shown), std::string::npos)
            << document << ": " << result.error().message;
    }
}

// An all-digit key without quotes is a number: the message stays, and a note
// for the checker tells why. Other values in `psk` get no note.
TEST(ReadKeys, ANumberInPlaceOfAKeyCarriesANote) {
    // Must match the reader's text word for word, as the note is compared in full below.
    constexpr std::string_view note = "quote keys: an unquoted all-digit key is a number to YAML, not a string";
    // The flag tells whether a note is expected. A number with a decimal point earns one as well
    // as a whole number, and so does a number that is just one element of a list. Booleans, maps
    // and nulls give the same message without a note, because quoting digits would not be the cure
    // for them.
    for (const auto& [document, noted] : std::vector<std::pair<std::string, bool>>{
             {"ports: {22: {psk: 1234567890123456}}", true},
             {"ports: {22: {psk: [good-key-1234567, 1234567890123456]}}", true},
             {"ports: {}\nglobal: {psk: 12345.67890}", true},
             {"ports: {22: {psk: true}}", false},
             {"ports: {22: {psk: {a: b}}}", false},
             {"ports: {22: {psk: [good, ~]}}", false},
         }) {
        const auto result = read_config(document);
        ASSERT_FALSE(result.has_value()) << document;
        EXPECT_NE(result.error().message.find(untagged), std::string::npos) << document;
        // Comparing optionals checks both halves at once: the exact note where one is due, and no
        // note at all, not even an empty one, elsewhere.
        EXPECT_EQ(result.error().note, noted ? std::optional<std::string>(note) : std::nullopt) << document;
        // The note travels in its own field, and display() leaves it out. Whoever wants to show it
        // has to read the field as well.
        EXPECT_EQ(result.error().display().find("quote keys"), std::string::npos) << document;
    }
}

// The position is that of the value, not of its field: in `    period: x` the name starts in
// column 5 and the value in column 13.
TEST(ReadPositions, PointAtTheOffendingValue) {
    const auto result = read_config("ports:\n  22:\n    psk: a\n    period: x\n");
    ASSERT_FALSE(result.has_value());
    const auto& error = result.error();
    EXPECT_EQ(error.line, 4u);
    EXPECT_EQ(error.column, 13u);
    EXPECT_EQ(error.display(),
              "ports.22.period: invalid type: string \"x\", expected an unsigned 64-bit integer at line 4 column 13");
}

TEST(ReadPositions, LongValuesAreShortenedInMessages) {
    // Five times the length allowed for the whole message below, so a message that repeated the
    // value in full could not pass.
    const std::string long_value(1000, 'v');
    const auto result = read_config("ports: {22: {reject: " + long_value + "}}");
    ASSERT_FALSE(result.has_value());
    EXPECT_LT(result.error().message.size(), 200u);
}

// Each setting of the table is read where its scope allows, as a boolean with
// its path in the message, and is an unknown field elsewhere.
TEST(ReadSettings, EverySettingWhereItsScopeAllows) {
    // The loop runs over the reader's own table, so a setting added there is covered without a
    // change here, provided it is a boolean that is off by default.
    for (const auto& setting : settings_table) {
        const std::string name(setting.name);
        // Splits the settings in two groups: those of the whole table belong at the top level, the
        // others in a port's section or in global.
        const bool table = setting.scope == Scope::table;
        const auto at_top = "ports: {22: {psk: a}}\n" + name + ": true\n";
        const auto in_port = "ports: {22: {psk: a, " + name + ": true}}\n";
        const auto in_global = "ports: {22: {psk: a}}\nglobal: {" + name + ": true}\n";
        for (const auto& document : {at_top, in_port, in_global}) {
            // True where the place fits the scope. For a table setting that is at_top (true ==
            // true) and not in_port (false == true); for a per-port setting at_top gives true ==
            // false and is out, while in_port and in_global give false == false and are allowed.
            const bool allowed = (document == at_top) == table;
            // Declared inside the loop so that the count below belongs to one document alone.
            std::vector<UnknownField> unknown;
            const auto result = read_config(document, &unknown);
            // A setting in the wrong place is no error: the document still reads, and the stray
            // name is merely reported through the list.
            ASSERT_TRUE(result.has_value()) << show(result);
            // setting.resolved is a pointer to the member of the resolved switches that belongs to
            // this setting. Port 22 serves for all three documents, because a global setting
            // reaches it by inheritance and a table setting reaches every port. Misplaced, the
            // setting has no effect and resolves to false.
            EXPECT_EQ(resolve_port(*result, 22).switches.*setting.resolved, allowed) << document;
            EXPECT_EQ(unknown.size(), allowed ? 0u : 1u) << document;
        }
        // The integer 1 stands where a boolean is due, once at the level the scope allows. The
        // port's section has no key here, which is no obstacle: reading does not ask for one.
        const auto wrong = read_config(table ? "ports: {}\n" + name + ": 1\n" : "ports: {22: {" + name + ": 1}}\n");
        ASSERT_FALSE(wrong.has_value()) << name;
        // The path in front of the message depends on the scope: a table setting is named alone, a
        // per-port setting as `ports.22.` and its name.
        EXPECT_EQ(wrong.error().message,
                  (table ? "" : "ports.22.") + name + ": invalid type: integer `1`, expected a boolean");
    }
}

// Layout, comments, entry order and ignored keys do not change the configuration.
TEST(ReadEquality, OrderLayoutAndIgnoredKeysDoNotMatter) {
    // The compact counterpart of the document below. The order of the two keys x and y is the same
    // in both, since the order within a list is part of the configuration, unlike the order of
    // ports and fields.
    const auto a = read_config("ports: {22: {psk: a, period: 60}, 443: {psk: [x, y]}}\nleave_policy: true\n");
    // Differs from the first in everything that should not count: a comment, block layout,
    // leave_policy and port 443 moved ahead, period before psk, quotes around the key, and an
    // unknown field `note`.
    const auto b = read_config(
        "# rotated keys below\n"
        "leave_policy: true\n"
        "ports:\n"
        "  443:\n"
        "    psk:\n"
        "      - x\n"
        "      - y\n"
        "  22:\n"
        "    note: ignored\n"
        "    period: 60\n"
        "    psk: \"a\"\n");
    ASSERT_TRUE(a.has_value()) << show(a);
    ASSERT_TRUE(b.has_value()) << show(b);
    // Equality compares Configs as written, so neither the quotes nor the unknown field may leave
    // a trace in the result.
    EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace wicketry::config
