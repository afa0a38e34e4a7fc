// The runner against the real library and kernel, each test in a network
// namespace of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/context.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/nft_cli.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry::nft {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::LogCapture;
using ::testing::Not;
using wicketry::test_support::nft_cli;

// Every test starts by entering a fresh network namespace, so tables added by one test cannot show
// up in another's listings. The context is made only after that, because a netlink socket belongs
// to the namespace in which it is opened.
class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        wicketry::test_support::enter_fresh_netns();
        auto made = real_contexts()();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may
        // dereference context without a check.
        ASSERT_TRUE(made.has_value());
        context = std::move(*made);
    }
    std::unique_ptr<Context> context;
};

TEST_F(Runner, SilentCommandGivesEmptyTextAndTakesEffect) {
    LogCapture logs;
    EXPECT_EQ(context->run_command("add table inet wicketry"), Result<std::string>(""));
    // Read back through nft_cli and not through the context under test, so this shows that the
    // kernel changed.
    EXPECT_EQ(nft_cli("list tables").output, "table inet wicketry\n");
    const auto debug = logs.at(spdlog::level::debug);
    // Fatal, since both entries are indexed below.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0], "Running nft command: add table inet wicketry");
    // The library may hand back no buffer or an empty one; both mean no output.
    EXPECT_THAT(debug[1], ::testing::AnyOf("Command gave no output", "Command gave output: "));
}

TEST_F(Runner, ListingComesBackAsNftPrintsIt) {
    ASSERT_TRUE(context->run_command("add table inet wicketry; add chain inet wicketry port_22").has_value());
    // The expected text comes from nft_cli at run time, so the test does not depend on how the
    // installed nft formats a table.
    EXPECT_EQ(context->run_command("list table inet wicketry"),
              Result<std::string>(nft_cli("list table inet wicketry").output));
}

TEST_F(Runner, FailureCarriesTheLibraryErrorTextUnchanged) {
    const auto cli = nft_cli("delete table inet wicketry");
    ASSERT_NE(cli.status, 0);
    // Pins the failure to the missing table; otherwise a failure of another kind, shared by both
    // paths, could pass the comparison below. The failed delete changes nothing, so the second
    // attempt meets the same state.
    ASSERT_THAT(cli.output, HasSubstr("No such file or directory"));
    EXPECT_EQ(context->run_command("delete table inet wicketry"), fail(DaemonError::Nftables{cli.output}));
}

TEST_F(Runner, OutputFlagsOnceAddedApplyToEveryLaterCommand) {
    ASSERT_TRUE(context
                    ->run_command(
                        "add table inet wicketry;"
                        "add chain inet wicketry port_22;"
                        "add chain inet wicketry input { type filter hook input priority filter + 20; policy accept; };"
                        "add rule inet wicketry input tcp dport 22 jump port_22;"
                        "add set inet wicketry s { typeof tcp sequence; timeout 50s; gc-interval 100s; }")
                    .has_value());

    // These two listings are the baseline before either flag is set: no handles, and 100 s printed
    // as 1m40s.
    EXPECT_THAT(*context->run_command("list chain inet wicketry input"), Not(HasSubstr("# handle")));
    EXPECT_THAT(*context->run_command("list set inet wicketry s"), HasSubstr("gc-interval 1m40s"));

    context->add_handle_output();
    EXPECT_THAT(*context->run_command("list chain inet wicketry input"),
                HasSubstr("tcp dport 22 jump port_22 # handle "));
    context->add_numeric_time_output();
    const auto set = *context->run_command("list set inet wicketry s");
    EXPECT_THAT(set, HasSubstr("gc-interval 100s"));
    // Handles still appear, so adding the second flag did not replace the first.
    EXPECT_THAT(*context->run_command("list chain inet wicketry input"), HasSubstr("# handle "));
}

// nft prints a comment's bytes as they were stored, so a comment that is not
// UTF-8 makes the listing undecodable.
TEST_F(Runner, OutputThatIsNotUtf8IsAnErrorNamingTheCommand) {
    ASSERT_TRUE(context->run_command("add table inet wicketry { comment \"ab\xff\xfe\"; }").has_value());
    const auto listed = context->run_command("list table inet wicketry");
    ASSERT_FALSE(listed.has_value());
    const auto* error = listed.error().as<DaemonError::Utf8Error>();
    ASSERT_NE(error, nullptr) << listed.error().debug();
    EXPECT_EQ(error->cmd, "list table inet wicketry");
    // The byte 0xff can never begin a UTF-8 sequence, so the invalid part is one byte long.
    EXPECT_EQ(error->source.error_len, 1u);
    // valid_up_to is the offset of the first bad byte. Here it is 34: 22 bytes for the opening
    // line with its newline, then 12 from the tab up to "ab".
    EXPECT_EQ(nft_cli("list table inet wicketry").output.substr(0, error->source.valid_up_to),
              "table inet wicketry {\n\tcomment \"ab");
}

TEST_F(Runner, ErrorTextThatIsNotUtf8IsAnErrorNamingTheCommand) {
    // The misspelt keyword makes the command fail, and nft quotes the offending command in its
    // error text, which carries the 0xff byte into it.
    const std::string cmd = "add tabl \xff wicketry";
    const auto ran = context->run_command(cmd);
    ASSERT_FALSE(ran.has_value());
    const auto* error = ran.error().as<DaemonError::Utf8Error>();
    ASSERT_NE(error, nullptr) << ran.error().debug();
    EXPECT_EQ(error->cmd, cmd);
}

}  // namespace
}  // namespace wicketry::nft
