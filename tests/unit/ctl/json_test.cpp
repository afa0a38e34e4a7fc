/*
 * Checks the exact text of quoted strings and of a document built by chained writer calls. Quoting
 * runs through a table of inputs and outputs, and the writer's nested object is compared whole, so
 * spacing counts too.
 */
#include <gtest/gtest.h>

#include "ctl/json.hpp"

namespace wicketry::ctl::json {
namespace {

TEST(JsonQuote, EscapesWhatJsonRequiresAndPassesUtf8) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"clé", "\"clé\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(quote(text), quoted);
}

TEST(JsonWriter, CommasBetweenMembersAndElementsOnly) {
    Writer w;
    // Calls take a name inside an object and none inside an array. The first number is the largest
    // 64-bit value, and an empty optional becomes null.
    w.begin_object()
        .number("n", std::uint64_t{18446744073709551615u})
        .number("none", std::optional<std::uint64_t>())
        .begin_array("list")
        .string("a")
        .string("b")
        .end_array()
        .begin_array("empty")
        .end_array()
        .begin_object("inner")
        .boolean("yes", true)
        .end_object()
        .null("last")
        .end_object();
    EXPECT_EQ(w.text(),
              "{\"n\": 18446744073709551615, \"none\": null, \"list\": [\"a\", \"b\"], \"empty\": [], "
              "\"inner\": {\"yes\": true}, \"last\": null}");
}

}  // namespace
}  // namespace wicketry::ctl::json
