// Usage errors end with status 2 before anything runs; help ends with 0.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knock/command_line.hpp"
#include "knock/random_key.hpp"
#include "wicketry_test/run_knock.hpp"

#include <sys/socket.h>

#include <openssl/evp.h>

namespace wicketry::testing {
namespace {
using namespace wicketry::knock;

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"frobnicate"},
        {"code", "--psk-env", "K"},  // no port
        {"code", "--port", "65536", "--psk-env", "K"},
        {"code", "--port", "-1", "--psk-env", "K"},
        {"code", "--port", "22"},                                       // no key source
        {"code", "--port", "22", "--psk-env", "K", "--psk-file", "f"},  // two key sources
        {"code", "--port", "22", "--psk", "secret"},                    // keys never on the command line
        {"code", "--port", "22", "--period", "0", "--psk-env", "K"},
        {"code", "--port", "22", "--period", "86401", "--psk-env", "K"},
        {"code", "--port", "22", "--lag", "-1", "--psk-env", "K"},
        {"code", "--port", "22", "--time", "soon", "--psk-env", "K"},
        {"connect", "host", "--psk-env", "K"},  // no port
        {"connect", "host", "0", "--psk-env", "K"},
        {"connect", "host", "ssh", "--psk-env", "K"},
        {"connect", "host", "22", "--timeout", "0", "--psk-env", "K"},
        {"connect", "host", "22", "--timeout", "nan", "--psk-env", "K"},
        {"connect", "host", "22", "-4", "-6", "--psk-env", "K"},
        {"genkey", "extra"},
    };
    for (const auto& args : cases) {
        const auto run = run_knock(args);
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        EXPECT_EQ(run.status, 2) << joined;
        EXPECT_TRUE(run.err.starts_with("wicketry-knock: ")) << joined << run.err;
        EXPECT_EQ(run.out, "") << joined;
    }
}

TEST(CommandLine, HelpDocumentsKeysLagAndStatuses) {
    const auto run = run_knock({"--help"});
    EXPECT_EQ(run.status, 0);
    for (const char* part : {"one\ntrailing line end (LF or CRLF) removed", "window of (now - lag)",
                             "Exit statuses: 0 success; 1 failure", "2 usage error", "3 CAP_NET_ADMIN"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
    EXPECT_EQ(run_knock({"connect", "--help"}).status, 0);
}

TEST(CommandLine, ConnectOptionsArriveAsGiven) {
    std::vector<const char*> argv{
        "wicketry-knock", "connect", "example.org", "2222",       "--period", "60", "--lag", "0",
        "--timeout",      "1.5",     "-6",          "--psk-file", "k"};
    std::ostringstream out, err;
    auto parsed = parse_command_line(argv, out, err);
    ASSERT_TRUE(parsed.has_value()) << err.str();
    const auto& options = std::get<ConnectOptions>(*parsed);
    EXPECT_EQ(options.host, "example.org");
    EXPECT_EQ(options.port, 2222);
    EXPECT_EQ(options.period, 60u);
    EXPECT_EQ(options.lag, 0u);
    EXPECT_EQ(options.timeout, std::chrono::milliseconds{1500});
    EXPECT_EQ(options.family, AF_INET6);
    EXPECT_EQ(options.key.file, "k");
}

TEST(Genkey, PrintsThirtyTwoFreshRandomBytesAsOneBase64Line) {
    const auto first = run_knock({"genkey"});
    const auto second = run_knock({"genkey"});
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(first.out.ends_with('\n'));
    const std::string text = first.out.substr(0, first.out.size() - 1);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    unsigned char decoded[64];
    const int length =
        EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts the padding of "...=" as zero bytes: 33 for 32 bytes.
    EXPECT_EQ(length, 33);
    EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
    EXPECT_NE(first.out, second.out);
}

}  // namespace
}  // namespace wicketry::testing
