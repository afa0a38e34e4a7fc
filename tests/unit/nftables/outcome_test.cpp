// How the runner turns the library's return code and buffers into a result,
// and the refusal of commands holding a zero byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/context.hpp"
#include "nftables/outcome.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry::nft {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::LogCapture;

TEST(ToCCommand, RefusesAZeroByteAndNamesTheCommand) {
    EXPECT_EQ(to_c_command("list ruleset"), Result<std::string>("list ruleset"));
    // The s suffix keeps what follows the zero byte; a plain literal would become a string that
    // ends there.
    const auto cmd = "add table inet wicketry\0;\nlist ruleset"s;
    // The first 23 characters, "add table inet wicketry", put the zero byte at offset 23. The
    // error carries the whole command, including the part after that byte.
    EXPECT_EQ(to_c_command(cmd), fail(DaemonError::NulError{NulByteError{23, cmd}, cmd}));
}

TEST(InterpretOutcome, MapsReturnCodeAndBuffers) {
    const char* cmd = "list set inet wicketry valid_seq_22";
    struct Case {
        const char* what;
        int rc;
        const char* output;
        const char* error;
        Result<std::string> result;
        std::vector<std::string> debug;
    };
    // The return code alone picks the buffer: 0 reads only the output, 1 or -1 only the error
    // text. Null and empty differ, in the log line and, on failure, in the error, where only null
    // becomes "Unspecified error". In "ok\xff" two bytes are valid and one is bad, hence {2, 1}.
    // "Error: \xe2\x82" has seven valid bytes and then stops inside a three-byte character, so
    // there is no bad length to give. Neither undecodable text may be logged.
    const Case cases[] = {
        {"success without a buffer", 0, nullptr, "warning: ignored", "", {"Command gave no output"}},
        {"success with an empty buffer", 0, "", nullptr, "", {"Command gave output: "}},
        {"success ignores the error text",
         0,
         "table inet wicketry {\n}\n",
         "Error: ignored",
         "table inet wicketry {\n}\n",
         {"Command gave output: table inet wicketry {\n}\n"}},
        {"failure without error text",
         1,
         "ignored",
         nullptr,
         fail(DaemonError::Nftables{"Unspecified error"}),
         {"Command errored with no output"}},
        {"failure keeps the error text whole",
         -1,
         nullptr,
         "Error: No such file or directory\nlist set\n",
         fail(DaemonError::Nftables{"Error: No such file or directory\nlist set\n"}),
         {"Command errored with output: Error: No such file or directory\nlist set\n"}},
        {"failure with empty error text",
         1,
         nullptr,
         "",
         fail(DaemonError::Nftables{""}),
         {"Command errored with output: "}},
        {"output that is not UTF-8",
         0,
         "ok\xff",
         nullptr,
         fail(DaemonError::Utf8Error{Utf8DecodeError{2, 1}, cmd}),
         {}},
        {"error text that is not UTF-8",
         1,
         nullptr,
         "Error: \xe2\x82",
         fail(DaemonError::Utf8Error{Utf8DecodeError{7, std::nullopt}, cmd}),
         {}},
    };
    for (const auto& c : cases) {
        // A new capture per case keeps earlier records out of the counts; the last one has already
        // released the logger name when the loop body ended.
        LogCapture logs;
        EXPECT_EQ(interpret_outcome(c.rc, c.output, c.error, cmd), c.result) << c.what;
        EXPECT_EQ(logs.at(spdlog::level::debug), c.debug) << c.what;
        EXPECT_EQ(logs.records().size(), c.debug.size()) << c.what;  // nothing above debug
    }
}

// No kernel involved: the command is refused before the library sees it, and
// what precedes the zero byte would be a syntax error if it were parsed.
TEST(NftContext, RefusesAZeroByteBeforeRunningAnything) {
    // Installed before the context is created, so a record logged during creation would fail the
    // test too.
    LogCapture logs;
    auto context = NftContext::create();
    ASSERT_TRUE(context.has_value());
    const auto cmd = "no such command\0list ruleset"s;
    // "no such command" is 15 characters long, so the zero byte sits at offset 15.
    EXPECT_EQ((*context)->run_command(cmd), fail(DaemonError::NulError{NulByteError{15, cmd}, cmd}));
    EXPECT_THAT(logs.records(), IsEmpty());
}

}  // namespace
}  // namespace wicketry::nft
