// The `code` command against the shared reference vectors, and the lag rule
// at a window edge.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wicketry/mac.hpp>

#include "wicketry_test/knock_code_vectors.hpp"
#include "wicketry_test/run_knock.hpp"

namespace wicketry::test_support {
namespace {
using namespace wicketry::knock;

// Runs the `code` command through run_knock and compares its output with codes known by another
// route: the reference vectors, or a SequenceMac built in the test. Times are passed with --time,
// so nothing depends on the clock. The last test calls knock_window directly, to look at fields
// that the command turns into text.
TEST(CodeCommand, PrintsTheReferenceCodeAndWindow) {
    std::vector<KnockCodeVector> vectors;
    ASSERT_NO_THROW(vectors = knock_code_vectors());
    ASSERT_GE(vectors.size(), 15u);
    TempDir dir;
    int checked = 0;
    for (const auto& v : vectors) {
        if (v.psk.empty()) continue;  // the client refuses empty keys (see KeyFile tests)
        SCOPED_TRACE(v.note);
        const auto key = dir.write("key", v.psk_text() + "\n");
        const auto run = run_knock({"code", "--port", std::to_string(v.port), "--period", std::to_string(v.period),
                                    "--time", std::to_string(v.t), "--lag", "0", "--psk-file", key, "--verbose"});
        EXPECT_EQ(run.status, 0) << run.err;
        // The count runs from the full period down to 1 and is never 0: with period 30, time
        // 1700000009 leaves 1 second and 1700000010, a multiple of 30, leaves 30.
        const std::uint64_t left = v.period - v.t % v.period;
        EXPECT_EQ(run.out, std::to_string(v.code) + "\nwindow: " + std::to_string(v.window) +
                               "\nseconds left: " + std::to_string(left) + "\n");
        ++checked;
    }
    // Keeps the loop from passing by skipping: at least 15 vectors must have had a key and been
    // run.
    EXPECT_GE(checked, 15);
}

// The file ends in a line feed and the variable does not, so equal output also shows that the line
// end is no part of the key.
TEST(CodeCommand, EnvironmentKeyGivesTheSameCodeAsAFile) {
    TempDir dir;
    ::setenv("WICKETRY_KNOCK_TEST_KEY", "secret", 1);
    const auto from_env =
        run_knock({"code", "--port", "22", "--time", "1700000000", "--psk-env", "WICKETRY_KNOCK_TEST_KEY"});
    const auto from_file =
        run_knock({"code", "--port", "22", "--time", "1700000000", "--psk-file", dir.write("key", "secret\n")});
    ::unsetenv("WICKETRY_KNOCK_TEST_KEY");
    EXPECT_EQ(from_env.status, 0) << from_env.err;
    EXPECT_EQ(from_env.out, from_file.out);
}

// With P = 30 the window [1700000010, 1700000040) follows [1699999980, 1700000010).
TEST(CodeCommand, KnocksForTheWindowOfNowMinusLag) {
    const auto mac = SequenceMac::create(std::string_view{"secret"}, 22, 30);
    const std::uint32_t previous = mac.sequence_at(1700000009);
    const std::uint32_t current = mac.sequence_at(1700000010);
    // If both windows had the same code, the cases below could not tell which one was used.
    ASSERT_NE(previous, current);

    struct Case {
        std::vector<std::string> time_and_lag;
        std::uint32_t expected;
    };
    // The code belongs to time minus lag: 1700000011 - 2 = 1700000009 is the last second of the
    // previous window, 1700000012 - 2 = 1700000010 the first of the current one, and 1700000040 -
    // 31 gives 1700000009 again.
    const std::vector<Case> cases{
        {{"--time", "1700000010"}, previous},                 // window start, default lag 2
        {{"--time", "1700000011"}, previous},                 // still inside the lag
        {{"--time", "1700000012"}, current},                  // lag passed
        {{"--time", "1700000010", "--lag", "0"}, current},    // no lag: the window of now
        {{"--time", "1700000040", "--lag", "31"}, previous},  // a lag beyond one period
    };
    TempDir dir;
    const auto key = dir.write("key", "secret");
    for (const auto& c : cases) {
        std::vector<std::string> args{"code", "--port", "22", "--psk-file", key};
        args.insert(args.end(), c.time_and_lag.begin(), c.time_and_lag.end());
        const auto run = run_knock(args);
        EXPECT_EQ(run.out, std::to_string(c.expected) + "\n") << c.time_and_lag[1];
    }
}

// The time is 1 and the lag 2, so a plain unsigned subtraction would wrap to a huge number. The
// knock time is held at 0 instead, and the full 30 seconds are counted from there, not from second
// 1.
TEST(KnockWindow, LagBeforeTheEpochStaysAtZero) {
    const auto mac = SequenceMac::create(std::string_view{"secret"}, 22, 30);
    const KnockWindow window = knock_window(mac, 30, 1, 2);
    EXPECT_EQ(window.knock_time, 0u);
    EXPECT_EQ(window.window, 0u);
    EXPECT_EQ(window.seconds_left, 30u);
    EXPECT_EQ(window.code, mac.sequence_at(0));
}

}  // namespace
}  // namespace wicketry::test_support
