// The `code` command against the shared reference vectors, and the lag rule
// at a window edge.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wicketry/mac.hpp>

#include "wicketry_test/run_knock.hpp"

namespace wicketry::testing {
namespace {
using namespace wicketry::knock;

struct Vector {
    std::string psk;
    std::string port, period, t, window, code, note;
};

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::vector<Vector> read_vectors() {
    std::ifstream file(std::string{WICKETRY_TEST_VECTORS_DIR} + "/knock-codes.tsv");
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string> fields;
        std::stringstream row(line);
        for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
        if (fields.size() != 8) continue;
        vectors.push_back({from_hex(fields[0]), fields[1], fields[2], fields[3], fields[4], fields[6], fields[7]});
    }
    return vectors;
}

TEST(CodeCommand, PrintsTheReferenceCodeAndWindow) {
    const auto vectors = read_vectors();
    ASSERT_GE(vectors.size(), 15u) << "knock-codes.tsv not found under " << WICKETRY_TEST_VECTORS_DIR;
    TempDir dir;
    int checked = 0;
    for (const auto& v : vectors) {
        if (v.psk.empty()) continue;  // the client refuses empty keys (see KeyFile tests)
        SCOPED_TRACE(v.note);
        const auto key = dir.write("key", v.psk + "\n");
        const auto run = run_knock({"code", "--port", v.port, "--period", v.period, "--time", v.t, "--lag", "0",
                                    "--psk-file", key, "--verbose"});
        EXPECT_EQ(run.status, 0) << run.err;
        const std::uint64_t period = std::stoull(v.period);
        const std::uint64_t left = period - std::stoull(v.t) % period;
        EXPECT_EQ(run.out, v.code + "\nwindow: " + v.window + "\nseconds left: " + std::to_string(left) + "\n");
        ++checked;
    }
    EXPECT_GE(checked, 15);
}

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
    ASSERT_NE(previous, current);

    struct Case {
        std::vector<std::string> time_and_lag;
        std::uint32_t expected;
    };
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

TEST(KnockWindow, LagBeforeTheEpochStaysAtZero) {
    const auto mac = SequenceMac::create(std::string_view{"secret"}, 22, 30);
    const KnockWindow window = knock_window(mac, 30, 1, 2);
    EXPECT_EQ(window.knock_time, 0u);
    EXPECT_EQ(window.window, 0u);
    EXPECT_EQ(window.seconds_left, 30u);
    EXPECT_EQ(window.code, mac.sequence_at(0));
}

}  // namespace
}  // namespace wicketry::testing
