// Reading the key: which bytes are key material, what is refused, and the
// warning for a key file others can read.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knock/key_source.hpp"
#include "wicketry_test/run_knock.hpp"

namespace wicketry::test_support {
namespace {
using namespace wicketry::knock;

// Follows a key from its source to the bytes that count. read_key_file and read_key_env return
// either a key or an error, and are called directly to compare exact bytes and messages. The
// permission warning and the exit status are seen by running the `code` command. A file loses one
// line end, while an environment value is taken whole.
TEST(KeyFile, OneLineEndIsStrippedAndEveryOtherByteKept) {
    struct Case {
        std::string content;
        std::string key;
    };
    // The last row gives explicit lengths because a string built from a plain literal would stop
    // at the NUL. It shows that a key may hold a NUL and is not cut there.
    const std::vector<Case> cases{
        {"secret", "secret"},
        {"secret\n", "secret"},
        {"secret\r\n", "secret"},
        {"secret\n\n", "secret\n"},        // only one line end
        {"secret\r", "secret\r"},          // a lone CR is key material
        {" sec ret \t\n", " sec ret \t"},  // spaces and tabs too
        {std::string("a\0b\n", 4), std::string("a\0b", 3)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto file = read_key_file(dir.write("key", c.content));
        ASSERT_TRUE(file) << file.error().message;
        EXPECT_EQ(file->key.view(), c.key);
    }
}

TEST(KeyFile, RefusesWhatCannotBeAKey) {
    struct Case {
        std::string content;
        std::string message_part;
    };
    // Emptiness is judged after the line end is stripped, so a file with nothing but LF or CRLF is
    // refused like an empty one.
    const std::vector<Case> cases{
        {"", "holds an empty key"},
        {"\n", "holds an empty key"},
        {"\r\n", "holds an empty key"},
        {std::string(max_key_file_size + 1, 'k'), "is larger than 65536 bytes"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        auto file = read_key_file(dir.write("key", c.content));
        ASSERT_FALSE(file) << c.message_part;
        EXPECT_EQ(file.error().status, ExitStatus::failure);
        EXPECT_NE(file.error().message.find(c.message_part), std::string::npos) << file.error().message;
    }
    // The limit is inclusive: 65536 bytes are accepted and 65537, tried above, are not.
    auto largest = read_key_file(dir.write("key", std::string(max_key_file_size, 'k')));
    EXPECT_TRUE(largest);

    auto missing = read_key_file("/nonexistent/knock.key");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "cannot open key file '/nonexistent/knock.key': No such file or directory");
}

TEST(KeyFile, WarnsWhenGroupOrOthersHaveAccess) {
    TempDir dir;
    // Execute bits give nobody the key; read or write bits do.
    const std::pair<mode_t, bool> cases[] = {{0600, false}, {0400, false}, {0710, false}, {0601, false},
                                             {0640, true},  {0604, true},  {0620, true},  {0602, true}};
    for (const auto& [mode, loose] : cases) {
        // Each mode gets a file name of its own, so no file is written over one that an earlier
        // mode made read-only. The number in the name is decimal: 0600 gives key384.
        const auto path = dir.write("key" + std::to_string(mode), "secret\n", mode);
        const auto run = run_knock({"code", "--port", "22", "--time", "0", "--psk-file", path});
        // Loose permissions lead to a warning and not to a refusal, so the status is 0 for every
        // mode.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(
            run.err.find("warning: key file '" + path + "' is accessible by group or others") != std::string::npos,
            loose)
            << std::oct << mode << ": " << run.err;
    }
}

TEST(KeyEnv, TakesTheValueExactlyAndRefusesUnsetOrEmpty) {
    ::setenv("WICKETRY_KNOCK_TEST_KEY", " secret\n", 1);
    auto key = read_key_env("WICKETRY_KNOCK_TEST_KEY");
    ASSERT_TRUE(key);
    // The trailing line feed stays, unlike in a key file, so the same text can give two different
    // keys.
    EXPECT_EQ(key->view(), " secret\n");

    ::setenv("WICKETRY_KNOCK_TEST_KEY", "", 1);
    auto empty = read_key_env("WICKETRY_KNOCK_TEST_KEY");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "environment variable 'WICKETRY_KNOCK_TEST_KEY' holds an empty key");

    ::unsetenv("WICKETRY_KNOCK_TEST_KEY");
    // Unset and empty are told apart in the message, though both are refused.
    auto unset = read_key_env("WICKETRY_KNOCK_TEST_KEY");
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message, "environment variable 'WICKETRY_KNOCK_TEST_KEY' is not set");
}

TEST(KeyFile, CommandReportsAKeyProblemWithStatusOneAndPrintsNoCode) {
    TempDir dir;
    const auto path = dir.write("key", "\n");
    const auto run = run_knock({"code", "--port", "22", "--psk-file", path});
    EXPECT_EQ(run.status, 1);
    // The problem goes to the error stream alone, so a caller that reads the output gets no code.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "wicketry-knock: key file '" + path + "' holds an empty key\n");
}

}  // namespace
}  // namespace wicketry::test_support
