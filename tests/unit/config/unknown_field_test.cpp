// Fields the reader ignores: each named once with its place, and with the
// field meant when the name is a near miss.
#include <gtest/gtest.h>

#include "config/read.hpp"

namespace wicketry::config {
namespace {

std::vector<std::string> unknown_in(std::string_view document) {
    std::vector<UnknownField> unknown;
    const auto result = read_config(document, &unknown);
    EXPECT_TRUE(result) << result.error().display();
    std::vector<std::string> shown;
    for (const auto& field : unknown) shown.push_back(field.display());
    return shown;
}

TEST(UnknownFields, MisspellingsAreNamedWithTheFieldMeant) {
    EXPECT_EQ(unknown_in("ports:\n"
                         "  22:\n"
                         "    psk: a\n"
                         "    tolernace: 5\n"
                         "    Period: 60\n"
                         "global:\n"
                         "  rejet: true\n"
                         "leave-policy: true\n"),
              (std::vector<std::string>{
                  "unknown field `tolernace` in ports.22 at line 4 column 5 is ignored; did you mean `tolerance`?",
                  "unknown field `Period` in ports.22 at line 5 column 5 is ignored; did you mean `period`?",
                  "unknown field `rejet` in global at line 7 column 3 is ignored; did you mean `reject`?",
                  "unknown field `leave-policy` at line 8 column 1 is ignored; did you mean `leave_policy`?",
              }));
}

TEST(UnknownFields, FieldsFarFromEveryNameGetNoGuess) {
    EXPECT_EQ(unknown_in("comment: hello\nports: {22: {psk: a, ps: b, x: 1, note: c}}\n"),
              (std::vector<std::string>{
                  "unknown field `comment` at line 1 column 1 is ignored",
                  // One edit, but half of a two-letter name: too short to tell.
                  "unknown field `ps` in ports.22 at line 2 column 22 is ignored",
                  "unknown field `x` in ports.22 at line 2 column 29 is ignored",
                  "unknown field `note` in ports.22 at line 2 column 35 is ignored",
              }));
}

// A key pasted as a field name is named by its length; a long name close to a
// field is a typo and is shown.
TEST(UnknownFields, NamesThatCouldBeKeysAreNotEchoed) {
    EXPECT_EQ(unknown_in("ports:\n"
                         "  22:\n"
                         "    psk: a\n"
                         "    3q2+7wAbCdEfGhIjKlMnOpQrStUvWxYz0123456789a=: 1\n"
                         "    correcthorsebattery: 1\n"
                         "    \"k+y/=\": 1\n"
                         "    reuse-from-source: true\n"),
              (std::vector<std::string>{
                  "unknown field of 44 bytes in ports.22 at line 4 column 5 is ignored",
                  "unknown field of 19 bytes in ports.22 at line 5 column 5 is ignored",
                  "unknown field of 5 bytes in ports.22 at line 6 column 5 is ignored",
                  "unknown field `reuse-from-source` in ports.22 at line 7 column 5 is ignored; did you mean "
                  "`reuse_from_source`?",
              }));
}

TEST(UnknownFields, ASectionReachedTwiceThroughAnAliasIsNamedOnce) {
    EXPECT_EQ(unknown_in("global: &g {psk: a, peroid: 5}\nports: {22: *g, 23: *g}\n"),
              (std::vector<std::string>{
                  "unknown field `peroid` in global at line 1 column 21 is ignored; did you mean `period`?"}));
}

// YAML hands a repeated key on as it stands; the reader refuses a known field
// given twice, names an unknown one at each place, and lets a later port
// section replace an earlier one (see repeated_port_test.cpp).
TEST(UnknownFields, ARepeatedUnknownFieldIsNamedAtEachPlace) {
    EXPECT_EQ(unknown_in("note: a\nports: {22: {psk: a, note: b, note: c}}\nnote: d\n"),
              (std::vector<std::string>{
                  "unknown field `note` at line 1 column 1 is ignored",
                  "unknown field `note` in ports.22 at line 2 column 22 is ignored",
                  "unknown field `note` in ports.22 at line 2 column 31 is ignored",
                  "unknown field `note` at line 3 column 1 is ignored",
              }));
}

TEST(UnknownFields, KnownFieldsAndThePositionalFormNameNothing) {
    EXPECT_EQ(
        unknown_in("ports: {22: {psk: a, period: 5, tolerance: 1, reject: true}}\nglobal: {}\nleave_policy: true\n"),
        std::vector<std::string>{});
    EXPECT_EQ(unknown_in("[{22: [a, 5, 1, true]}, ~, true]"), std::vector<std::string>{});
}

TEST(ClosestField, PicksTheNearestNameWithinTwoEdits) {
    constexpr std::array<std::string_view, 4> names{"psk", "period", "tolerance", "reject"};
    EXPECT_EQ(closest_field("pks", names), "psk");
    EXPECT_EQ(closest_field("tolerence", names), "tolerance");
    EXPECT_EQ(closest_field("tolrance", names), "tolerance");
    EXPECT_EQ(closest_field("perriod_", names), "period");
    EXPECT_EQ(closest_field("rejects", names), "reject");
    EXPECT_EQ(closest_field("timeout", names), std::nullopt);
    EXPECT_EQ(closest_field("pe", names), std::nullopt);
    EXPECT_EQ(closest_field(std::string(100, 'p'), names), std::nullopt);
}

}  // namespace
}  // namespace wicketry::config
