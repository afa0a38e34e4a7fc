// Reading back through a context: which commands run, what is logged, and how
// a set listing decides between keeping, creating and replacing a set.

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
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* list_valid = "list set inet wicketry valid_seq_22";
constexpr const char* create_valid =
    " add set inet wicketry valid_seq_22 { typeof tcp sequence; size 8; timeout 50s; gc-interval 100s; }";
constexpr const char* replace_valid =
    "delete set inet wicketry valid_seq_22; add set inet wicketry valid_seq_22 { typeof tcp sequence; size 8; "
    "timeout 50s; gc-interval 100s; }";

class Readback : public ::testing::Test {
protected:
    LogCapture logs;
    FakeNft nft;
    std::unique_ptr<Context> context = *nft.factory()();
};

TEST_F(Readback, ListInputRulesTurnsOnHandlesListsAndWarnsPerUnreadableRow) {
    auto text = edited(fixture("input_chain.txt"), "tcp dport 443 jump", "tcp dport 70000 jump");
    text = edited(text, "\t}\n", "\n\t}\n");
    nft.answer("list chain inet wicketry input", text);

    const auto rules = list_input_rules(*context);

    ASSERT_TRUE(rules.has_value());
    EXPECT_THAT(*rules, ElementsAre(JumpRule{22, 4}, JumpRule{22, 8}, JumpRule{8443, 9}));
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

TEST_F(Readback, ExamineSetDecidesFromTheListing) {
    const std::string differs = fixture("set_human_time.txt");  // gc-interval unreadable
    struct Case {
        const char* what;
        Result<std::string> listing;
        bool recreate;
        bool ready;
        std::vector<std::string> then_run;
    };
    const Case cases[] = {
        {"matching, kept", fixture("set_plain.txt"), false, true, {}},
        {"matching, kept even when recreating", fixture("set_plain.txt"), true, true, {}},
        {"missing, created", nft_error("Error: No such file or directory\n"), false, true, {create_valid}},
        {"missing, created when recreating", nft_error("x"), true, true, {create_valid}},
        {"differs, left alone", differs, false, false, {}},
        {"differs, replaced", differs, true, true, {replace_valid}},
        {"no typeof row, left alone", fixture("set_type_keyword.txt"), false, false, {}},
        {"no typeof row, replaced", fixture("set_type_keyword.txt"), true, true, {replace_valid}},
    };
    for (const auto& c : cases) {
        FakeNft fresh;
        fresh.answer(list_valid, c.listing);
        auto ctx = *fresh.factory()();
        const auto ready = examine_set(*ctx, c.recreate, "valid_seq_22", 8, 50, 100);
        EXPECT_EQ(ready, Result<bool>(c.ready)) << c.what;
        std::vector<std::string> expected = {numeric_time_flag, list_valid};
        expected.insert(expected.end(), c.then_run.begin(), c.then_run.end());
        EXPECT_EQ(fresh.events, expected) << c.what;
    }
}

TEST_F(Readback, ExamineSetLogsTheMissingSetAndReturnsAFailedCreation) {
    nft.answer(list_valid, nft_error("gone"));
    nft.answer(create_valid, nft_error("Error: Could not process rule: Operation not permitted\n"));
    EXPECT_EQ(examine_set(*context, false, "valid_seq_22", 8, 50, 100),
              nft_error("Error: Could not process rule: Operation not permitted\n"));
    EXPECT_THAT(logs.at(spdlog::level::debug), ElementsAre("Could not examine set, assuming it is missing"));
}

TEST_F(Readback, ExamineSetReturnsListingFailuresOtherThanNftables) {
    const DaemonError bad_output = DaemonError::Utf8Error{Utf8DecodeError{3, 1}, list_valid};
    nft.answer(list_valid, fail(bad_output));
    EXPECT_EQ(examine_set(*context, true, "valid_seq_22", 8, 50, 100), fail(bad_output));
    EXPECT_THAT(nft.events, ElementsAre(numeric_time_flag, list_valid));
}

TEST_F(Readback, ExamineSetWarnsOnceWithEveryUnexpectedRowNumber) {
    // Rows 3 (type instead of typeof) and 5 (flags), named by number only.
    const auto listing = edited(fixture("set_flags.txt"), "typeof tcp", "type tcp");
    nft.answer(list_valid, listing);
    EXPECT_EQ(examine_set(*context, false, "valid_seq_22", 8, 50, 100), Result<bool>(false));
    EXPECT_THAT(logs.at(spdlog::level::warn), ElementsAre("Unexpected row(s) (3 ,5) in set listing: set valid_seq_22"));
}

// Elements continued over rows are elements: no warning, and no code in any log line.
TEST_F(Readback, ExamineSetKeepsAMatchingSetWithALongElementList) {
    nft.answer(list_valid, fixture("set_long_elements.txt"));
    EXPECT_EQ(examine_set(*context, false, "valid_seq_22", 16, 60, 120), Result<bool>(true));
    EXPECT_THAT(logs.at(spdlog::level::warn), IsEmpty());
    const auto unusual = edited(fixture("set_long_elements.txt"), "gc-interval 120s", "comment \"x\"");
    nft.answer(list_valid, unusual);
    EXPECT_EQ(examine_set(*context, false, "valid_seq_22", 16, 60, 120), Result<bool>(false));
    for (const auto& record : logs.records())
        for (const char* code : {"666666", "4294967295", "55555"}) EXPECT_THAT(record.text, Not(HasSubstr(code)));
}

}  // namespace
}  // namespace wicketry::nft
