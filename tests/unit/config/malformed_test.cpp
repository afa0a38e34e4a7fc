// Documents that YAML 1.2 refuses, each refused at its line, including those
// yaml-cpp alone would take (a quoted key running to the end of the file turns
// the rest of the file into the key); and the neighbouring documents that are
// valid and must keep loading.
#include <gtest/gtest.h>

#include "config/read.hpp"

namespace wicketry::config {
namespace {

// One refused document with the exact position to report. Lines and columns count from 1, and a
// tab counts as one column.
struct Malformed {
    const char* name;
    std::string document;
    std::size_t line;
    std::size_t column;
    std::string message;  // a fragment of the message
};

// gtest finds this overload by argument-dependent lookup when it prints a parameter; without it
// the output would be a dump of the struct's bytes.
void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }

class MalformedDocument : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedDocument, IsRefusedAtItsLine) {
    const auto result = read_config(GetParam().document);
    // Fatal, because error() may be read only from a result that holds no Config.
    ASSERT_FALSE(result) << "read as a Config";
    const auto& error = result.error();
    EXPECT_EQ(error.line, GetParam().line) << error.display();
    EXPECT_EQ(error.column, GetParam().column) << error.display();
    // The fragment is looked up in the bare message, without the position that display() appends,
    // since line and column have been compared above.
    EXPECT_NE(error.message.find(GetParam().message), std::string::npos) << error.display();
}

constexpr const char* unterminated = "unterminated quoted scalar";
// The fragment stops before the number of columns, because the indentation asked for depends on
// how deep the enclosing block is.
constexpr const char* shallow = "value continued on a line indented by less than";

// An unterminated quote is reported where it opens, not at the end of the file: in `    psk: &k
// "abc` that is column 13, behind the anchor. Neither \" in double quotes nor '' in single quotes
// closes the scalar. A missing bracket shows up only where the parser can't go on, such as the
// colon after `period` in column 11 of the next line. For continuation lines the enclosing key's
// indentation counts: `psk` is indented by 4, so 4 spaces before `b` are refused. The last
// argument makes the name field the test's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Yaml12, MalformedDocument,
    ::testing::Values(
        // The quote that never closes swallows every following line.
        Malformed{"unterminated_double_quote", "ports:\n  22:\n    psk: \"abc\n    period: 30\n", 3, 10,
                  "the \" opened here is never closed"},
        Malformed{"unterminated_single_quote", "ports:\n  22:\n    psk: 'abc\n    period: 30\n", 3, 10,
                  "the ' opened here is never closed"},
        Malformed{"unterminated_after_blank_line", "ports:\n  22:\n    psk: \"abc\n\n", 3, 10, unterminated},
        Malformed{"unterminated_escaped_close", "ports:\n  22:\n    psk: \"abc\\\"\n", 3, 10, unterminated},
        Malformed{"unterminated_doubled_single", "ports:\n  22:\n    psk: 'abc''\n", 3, 10, unterminated},
        Malformed{"unterminated_with_anchor", "ports:\n  22:\n    psk: &k \"abc\n", 3, 13, unterminated},
        Malformed{"unterminated_list_item", "ports:\n  22:\n    psk:\n      - a\n      - \"b\n", 5, 9, unterminated},
        Malformed{"unterminated_key", "ports: {}\n\"leave_policy: true\n", 2, 1, unterminated},
        Malformed{"unterminated_after_bom", "\xEF\xBB\xBFports:\n  22: {}\n  23:\n    psk: 'x\n", 4, 10, unterminated},
        Malformed{"unterminated_without_last_line_break", "ports:\n  22:\n    psk: \"abc\n    period: 30", 3, 10,
                  unterminated},
        // Tabs are never indentation, in block or flow context.
        Malformed{"tab_in_flow_continuation", "ports:\n  22:\n    psk: [a,\n\tb]\n", 4, 1, "tab used as indentation"},
        Malformed{"tab_indents_block", "ports:\n  22:\n    psk: a\n\tperiod: 30\n", 4, 1, "illegal tab"},
        Malformed{"tab_indents_entry", "ports:\n\t22:\n\t\tpsk: a\n", 2, 4, "illegal map value"},
        Malformed{"tab_in_quoted_continuation", "ports:\n  22:\n    psk: \"a\n\tb\"\n", 4, 1,
                  "tab used as indentation"},
        // Continuation lines of flow nodes belong inside the block that holds them.
        Malformed{"flow_continuation_too_shallow", "ports:\n  22:\n    psk: [a,\n  b]\n", 4, 3, shallow},
        Malformed{"flow_continuation_at_column_one", "ports: [\n22]\n", 2, 1, shallow},
        Malformed{"quoted_continuation_too_shallow", "ports:\n  22:\n    psk: \"a\n    b\"\n", 4, 5, shallow},
        // Missing closers.
        Malformed{"missing_bracket", "ports:\n  22:\n    psk: [a, b\n    period: 3\n", 4, 11, "end of sequence flow"},
        Malformed{"missing_bracket_at_end", "ports:\n  22:\n    psk: [a, b\n", 4, 1, "end of sequence flow"},
        Malformed{"missing_brace", "ports:\n  22: {psk: a, period: 30\nleave_policy: true\n", 3, 13, "end of map flow"},
        Malformed{"wrong_closer", "ports:\n  22:\n    psk: [a, b}\n", 3, 15, "illegal flow end"},
        Malformed{"extra_closer", "ports:\n  22: {psk: a}}\n", 2, 15, "illegal flow end"},
        // Stray quotes and text after a quoted scalar.
        Malformed{"text_after_closing_quote", "ports:\n  22:\n    psk: \"abc\" def\n", 3, 16, "end of map"},
        Malformed{"second_closing_quote", "ports:\n  22:\n    psk: \"abc\"\"\n", 3, 15, "end of map"},
        Malformed{"text_after_single_quote", "ports:\n  22:\n    psk: 'abc'def\n", 3, 15, "end of map"}),
    [](const auto& info) { return std::string(info.param.name); });

// A document close to a refused one. The number of keys shows whether quotes, commas and line
// breaks were split as YAML means them, which a mere successful read would not.
struct Valid {
    const char* name;
    std::string document;
    std::size_t keys;  // of port 22
};

void PrintTo(const Valid& c, std::ostream* os) { *os << c.name; }

class NeighbouringDocument : public ::testing::TestWithParam<Valid> {};

TEST_P(NeighbouringDocument, StillReads) {
    const auto result = read_config(GetParam().document);
    ASSERT_TRUE(result) << result.error().display();
    const auto settings = resolve_port(*result, 22);
    // An empty key list can also mean that no key was configured at all, so the source is checked
    // before the keys are counted.
    ASSERT_TRUE(settings.has_key_source);
    EXPECT_EQ(settings.keys.size(), GetParam().keys);
}

// Several cases are the accepted twins of refused ones. Five spaces before `b]` suffice under a
// `psk` indented by 4, and a tab may follow once those spaces are there. A flow collection that is
// the document's root has no block around it, so its continuation may start in column one. Blank
// lines and comments inside a flow list are exempt from the indentation rule. Quotes within or at
// the end of a plain scalar are ordinary characters, and a `#` or `]` inside quotes is text, hence
// two keys in the last case. The folded quoted scalar is a single key.
INSTANTIATE_TEST_SUITE_P(
    Yaml12, NeighbouringDocument,
    ::testing::Values(
        Valid{"quotes_inside_plain_scalars", "ports:\n  22:\n    psk: [it's, a\"b, c']\n", 3},
        Valid{"quote_ending_a_plain_scalar", "ports:\n  22:\n    psk: abc\"\n", 1},
        Valid{"quotes_of_the_other_kind", "ports:\n  22:\n    psk: [\"a'b\", 'c\"d', 'e''f', \"g\\\"h\"]\n", 4},
        Valid{"tab_after_colon", "ports:\n  22:\n    psk:\tabc\n", 1},
        Valid{"tab_after_dash", "ports:\n  22:\n    psk:\n    -\tabc\n", 1},
        Valid{"tab_after_indentation", "ports:\n  22:\n    psk: [a,\n     \tb]\n", 2},
        Valid{"flow_continuation_indented", "ports:\n  22:\n    psk: [a,\n     b]\n", 2},
        Valid{"flow_on_its_own_line", "ports:\n  22:\n    psk:\n     [a,\n     b]\n", 2},
        Valid{"flow_root_at_column_one", "{ports: {22: {psk: [a,\nb]}}}\n", 2},
        Valid{"quoted_continuation_indented", "ports:\n  22:\n    psk: \"a\n     b\"\n", 1},
        Valid{"blank_and_comment_lines_in_flow", "ports:\n  22:\n    psk: [a, # one\n\n# two\n      b]\n", 2},
        Valid{"hash_inside_quotes", "ports:\n  22:\n    psk: [\"a # b\", 'c ]']\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wicketry::config
