// The pure listing parsers (rows, numbers, chain input), fed with listings captured from nft.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/listing.hpp"
#include "wicketry_test/fixtures.hpp"

namespace wicketry::nft {
namespace {

using testing::edited;
using ::testing::ElementsAre;
using testing::fixture;
using ::testing::IsEmpty;
using testing::with_crlf;

TEST(SplitRows, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeOne) {
    using Rows = std::vector<std::string_view>;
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
    for (const std::string_view bad : {"", "+", "++1", "-1", "-0", " 1", "1 ", "1s", "0x10", "1.0", "65536", "70000"})
        EXPECT_EQ(parse_number<std::uint16_t>(bad), std::nullopt) << '"' << bad << '"';
    EXPECT_EQ(parse_number<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(ParseInputChain, ReadsEveryJumpRuleWithItsHandleInListingOrder) {
    const auto text = fixture("input_chain.txt");
    const auto listing = parse_input_chain(text);
    // The port comes from "tcp dport", not from the jump target (8443 jumps to port_443).
    EXPECT_THAT(listing.rules, ElementsAre(JumpRule{22, 4}, JumpRule{443, 5}, JumpRule{22, 8}, JumpRule{8443, 9}));
    // Headers, the declaration row, the rule with braces and closing braces pass silently.
    EXPECT_THAT(listing.unexpected, IsEmpty());
    EXPECT_EQ(parse_input_chain(with_crlf(fixture("input_chain.txt"))).rules, listing.rules);
}

TEST(ParseInputChain, RowsWithoutAHandleAreUnexpected) {
    const auto text = fixture("input_chain_no_handles.txt");
    const auto listing = parse_input_chain(text);
    EXPECT_THAT(listing.rules, IsEmpty());
    EXPECT_THAT(listing.unexpected, ElementsAre("\t\ttcp dport 22 jump port_22", "\t\ttcp dport 443 jump port_443",
                                                "\t\ttcp dport 22 jump port_22", "\t\ttcp dport 8443 jump port_443"));
}

TEST(ParseInputChain, SingleRows) {
    struct Case {
        std::string_view row;
        std::optional<JumpRule> rule;  // none: the row is unexpected
    };
    const Case cases[] = {
        {"tcp dport 22 jump port_22 # handle 7", JumpRule{22, 7}},
        {"    tcp dport 22 jump port_22 # handle 7", JumpRule{22, 7}},
        {"\t\ttcp dport 22 jump port_22\t#\thandle 7", JumpRule{22, 7}},
        {"tcp dport 22 jump port_22#handle 7", JumpRule{22, 7}},
        {"tcp dport 65535 jump port_1 # handle 18446744073709551615", JumpRule{65535, UINT64_MAX}},
        {"tcp dport 70000 jump port_70000 # handle 7", std::nullopt},
        {"tcp dport 22 jump port_22 # handle 18446744073709551616", std::nullopt},
        {"tcp dport 123456 jump port_22 # handle 7", std::nullopt},
        {"tcp dport 22 jump port_ # handle 7", std::nullopt},
        {"tcp dport 22 jump port_22 # handle 7 ", std::nullopt},
        {"tcp dport 22 jump port_22 # handle", std::nullopt},
        {"tcp dport 22 accept # handle 7", std::nullopt},
        {"udp dport 22 jump port_22 # handle 7", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto listing = parse_input_chain(c.row);
        if (c.rule) {
            EXPECT_THAT(listing.rules, ElementsAre(*c.rule)) << c.row;
            EXPECT_THAT(listing.unexpected, IsEmpty()) << c.row;
        } else {
            EXPECT_THAT(listing.rules, IsEmpty()) << c.row;
            EXPECT_THAT(listing.unexpected, ElementsAre(c.row)) << c.row;
        }
    }
}

TEST(ParseInputChain, UnreadableRowsDoNotHideTheOthers) {
    auto text = edited(fixture("input_chain.txt"), "tcp dport 443 jump", "tcp dport 70000 jump");
    text = edited(text, "\t}\n", "\n\t}\n");  // an empty row before the chain's closing brace
    const auto listing = parse_input_chain(text);
    EXPECT_THAT(listing.rules, ElementsAre(JumpRule{22, 4}, JumpRule{22, 8}, JumpRule{8443, 9}));
    EXPECT_THAT(listing.unexpected, ElementsAre("\t\ttcp dport 70000 jump port_443 # handle 5", ""));
}

}  // namespace
}  // namespace wicketry::nft
