// The pure listing helpers: rows and numbers.

#include <gtest/gtest.h>

#include "nftables/listing.hpp"

namespace wicketry::nft {
namespace {

TEST(SplitRows, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
    using Rows = std::vector<std::string_view>;
    // A line feed ends a row rather than separating two, so "a\n" is one row and "a\n\nb" is
    // three. A carriage return goes only when a line feed follows it, so "a\rb\r" stays whole.
    const std::vector<std::pair<std::string_view, Rows>> cases = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\rb\r", {"a\rb\r"}},
        {"\r\n\r\n", {"", ""}},
    };
    for (const auto& [text, rows] : cases) EXPECT_EQ(split_rows(text), rows) << '"' << text << '"';
}

TEST(ParseNumber, AcceptsPlainDecimalWithOneOptionalPlus) {
    EXPECT_EQ(parse_number<std::uint16_t>("0"), 0);
    EXPECT_EQ(parse_number<std::uint16_t>("+22"), 22);
    EXPECT_EQ(parse_number<std::uint16_t>("00022"), 22);
    EXPECT_EQ(parse_number<std::uint16_t>("65535"), 65535);
    EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // Bad text is refused whole: "1s" is not read as 1, and 65536, one past the 16-bit maximum,
    // gives no value instead of wrapping to 0.
    for (const std::string_view bad : {"", "+", "++1", "-1", "-0", " 1", "1 ", "1s", "0x10", "1.0", "65536", "70000"})
        EXPECT_EQ(parse_number<std::uint16_t>(bad), std::nullopt) << '"' << bad << '"';
    EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace wicketry::nft
