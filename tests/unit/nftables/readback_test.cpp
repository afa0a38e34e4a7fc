// Reading chain input back through a context: which commands run and what is logged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/readback.hpp"
#include "wicketry_test/fake_context.hpp"
#include "wicketry_test/fixtures.hpp"
#include "wicketry_test/log_capture.hpp"

namespace wicketry::nft {
namespace {

using namespace testing;
using ::testing::ElementsAre;

class Readback : public ::testing::Test {
protected:
    LogCapture logs;
    FakeNft nft;
    // Declared after nft because members are initialised in declaration order and the factory
    // comes from it; the context is also destroyed first.
    std::unique_ptr<Context> context = *nft.factory()();
};

TEST_F(Readback, ListInputRulesTurnsOnHandlesListsAndWarnsPerUnreadableRow) {
    // 70000 does not fit a 16-bit port, and the second edit puts an empty row before the chain's
    // closing brace.
    auto text = edited(fixture("input_chain.txt"), "tcp dport 443 jump", "tcp dport 70000 jump");
    text = edited(text, "\t}\n", "\n\t}\n");
    nft.answer("list chain inet wicketry input", text);

    const auto rules = list_input_rules(*context);

    ASSERT_TRUE(rules.has_value());
    // Handle 5 is left out, yet the rows after it are still read. Both jumps for port 22 stay,
    // told apart by their handles.
    EXPECT_THAT(*rules, ElementsAre(JumpRule{22, 4}, JumpRule{22, 8}, JumpRule{8443, 9}));
    // The order matters: nft prints handles only once the flag is set.
    EXPECT_THAT(nft.events, ElementsAre(handle_flag, "list chain inet wicketry input"));
    EXPECT_THAT(
        logs.at(spdlog::level::warn),
        ElementsAre("Rule in input chain contained unexpected value: \t\ttcp dport 70000 jump port_443 # handle 5",
                    "Rule in input chain contained unexpected value: "));
}

TEST_F(Readback, ListInputRulesReturnsAFailedListing) {
    nft.answer("list chain inet wicketry input", nft_error("Error: No such file or directory\n"));
    EXPECT_EQ(list_input_rules(*context), nft_error("Error: No such file or directory\n"));
}

}  // namespace
}  // namespace wicketry::nft
