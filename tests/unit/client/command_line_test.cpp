// Usage errors end with status 2 before anything runs; help ends with 0.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knock/command_line.hpp"
#include "knock/random_key.hpp"
#include "wicketry_test/run_knock.hpp"

#include <sys/socket.h>

#include <nettle/base64.h>

namespace wicketry::test_support {
namespace {
using namespace wicketry::knock;

// Checks the command line from both sides. Refusals and help go through run_knock, which gives the
// exit status and both output streams; accepted connect and forward options are read from the
// variant that parse_command_line returns, so no connection is needed to see them. Numbers are
// tried at the edges of their ranges and with leading zeros. The genkey test at the end decodes
// the printed key with nettle.
TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
    // Most rows name a key source, so the refusal has to come from the other arguments. Some
    // values do not fit their type: 65536 needs 17 bits, and 18446744073709551616 is one more than
    // 64 bits can hold. `nan` compares false with every bound, so a range check that only rejects
    // what is too small or too large would let it through.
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
        {"code", "--port", "22", "--time", "-1", "--psk-env", "K"},
        {"code", "--port", "22", "--time", "18446744073709551616", "--psk-env", "K"},  // 2^64
        {"code", "--port", "22", "--time", "99999999999999999999999", "--psk-env", "K"},
        {"code", "--port", "22", "--time", "+5", "--psk-env", "K"},
        {"code", "--port", "22", "--time", "5s", "--psk-env", "K"},
        {"connect", "host", "--psk-env", "K"},  // no port
        {"connect", "host", "0", "--psk-env", "K"},
        {"connect", "host", "65536", "--psk-env", "K"},
        {"connect", "host", "no-such-service", "--psk-env", "K"},
        {"connect", "host", "22", "--timeout", "0", "--psk-env", "K"},
        {"connect", "host", "22", "--timeout", "nan", "--psk-env", "K"},
        {"connect", "host", "22", "-4", "-6", "--psk-env", "K"},
        {"forward", "8080", "host", "--psk-env", "K"},  // no port
        {"forward", "localhost:8080", "host", "22", "--psk-env", "K"},
        {"forward", "0", "host", "22", "--psk-env", "K"},
        {"forward", "[::1]8080", "host", "22", "--psk-env", "K"},
        {"forward", "8080", "host", "22", "--max-waiting", "0", "--psk-env", "K"},
        {"forward", "8080", "host", "22", "--max-relayed", "4097", "--psk-env", "K"},
        {"forward", "8080", "host", "22", "--silent-limit", "0", "--psk-env", "K"},
        {"forward", "8080", "host", "22", "--silent-limit", "nan", "--psk-env", "K"},
        {"connect", "host", "22", "--max-waiting", "4", "--psk-env", "K"},  // forward's alone
        {"genkey", "extra"},
    };
    for (const auto& args : cases) {
        const auto run = run_knock(args);
        // Names the failing row in the messages, as the rows carry no label of their own.
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        EXPECT_EQ(run.status, 2) << joined;
        EXPECT_TRUE(run.err.starts_with("wicketry-knock: ")) << joined << run.err;
        // A script that captures the output must not mistake an error text for a code.
        EXPECT_EQ(run.out, "") << joined;
    }
}

TEST(CommandLine, AnUnknownSubcommandIsNamedAsSuch) {
    struct Case {
        std::vector<std::string> args;
        std::string unknown;  // empty: the message must not claim an unknown subcommand
    };
    // `conect` is one letter short and `gen` is a prefix of genkey: neither is corrected or
    // completed. The word after `--` still counts as the subcommand. In the last three rows
    // something else is wrong, so the message must not blame the subcommand.
    const std::vector<Case> cases{
        {{"frobnicate"}, "frobnicate"},
        {{"conect", "host", "22", "--psk-env", "K"}, "conect"},
        {{"--", "gen"}, "gen"},
        {{"code"}, ""},
        {{"connect", "host", "22", "extra", "--psk-env", "K"}, ""},
        {{}, ""},
    };
    for (const auto& [args, unknown] : cases) {
        const auto run = run_knock(args);
        EXPECT_EQ(run.status, 2) << run.err;
        const std::string named = "unknown subcommand '" + unknown + "'";
        // The negative check looks for the bare phrase without a quoted word, so it catches the
        // claim whatever name would follow.
        if (unknown.empty())
            EXPECT_EQ(run.err.find("unknown subcommand"), std::string::npos) << run.err;
        else
            EXPECT_TRUE(run.err.starts_with("wicketry-knock: " + named)) << run.err;
    }
}

TEST(CommandLine, TimeTakesEveryUnsigned64BitEpochSecondUnchanged) {
    TempDir dir;
    const auto key = dir.write("key", "k\n");
    // 2^63 would turn negative in a signed 64-bit type, and 2^64 - 1 is the largest value that
    // fits. Lag 0 leaves the time as given, so the window is t / 30 rounded down: 1700000000 gives
    // 56666666.
    for (const std::uint64_t t : {std::uint64_t{0}, std::uint64_t{1'700'000'000}, std::uint64_t{9223372036854775808u},
                                  std::uint64_t{18446744073709551615u}}) {
        const auto run = run_knock({"code", "--port", "22", "--period", "30", "--lag", "0", "--time", std::to_string(t),
                                    "--psk-file", key, "--verbose"});
        EXPECT_EQ(run.status, 0) << run.err;
        // The line ends on both sides make the whole number match, not just a run of digits inside
        // a longer one.
        EXPECT_NE(run.out.find("\nwindow: " + std::to_string(t / 30) + "\n"), std::string::npos) << t << run.out;
    }
}

TEST(CommandLine, NumbersWithLeadingZerosAreDecimal) {
    TempDir dir;
    const auto key = dir.write("key", "k\n");
    // --verbose adds the window and the seconds left to the output, so a misread period or time
    // can show there as well as in the code.
    const auto code = [&](const std::string& port, const std::string& period, const std::string& lag,
                          const std::string& time) {
        return run_knock(
            {"code", "--port", port, "--period", period, "--lag", lag, "--time", time, "--psk-file", key, "--verbose"});
    };
    // Time 1000 less lag 2 is 998, which lies in window 33. Read as octal, 022 would be port 18,
    // 030 a period of 24 and 01000 the time 512.
    const auto plain = code("22", "30", "2", "1000");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Read as octal, each of these would name another port, period, lag or time.
    for (const auto& run :
         {code("022", "30", "2", "1000"), code("22", "030", "2", "1000"), code("22", "30", "02", "1000"),
          code("22", "30", "2", "01000"), code("00022", "0030", "002", "0001000")}) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, plain.out);
    }
    // Dropping leading zeros must not leave an empty number. `code` also accepts port 0, which
    // connect refuses in the next test.
    EXPECT_EQ(code("0", "30", "0", "0").status, 0);  // a lone zero stays a zero
}

TEST(CommandLine, ConnectTakesAPortNumberOrAServiceName) {
    const std::vector<std::pair<std::string, std::uint16_t>> ports{{"22", 22},  {"00022", 22},  {"65535", 65535},
                                                                   {"ssh", 22}, {"https", 443}, {"domain", 53}};
    for (const auto& [text, port] : ports) {
        // Laid out like the argv of main, with the program name first. The elements are bare
        // pointers, one of them into `text`, so the strings must outlive the parse.
        std::vector<const char*> argv{"wicketry-knock", "connect", "host", text.c_str(), "--psk-env", "K"};
        std::ostringstream out, err;
        auto parsed = parse_command_line(argv, out, err);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << err.str();
        // std::get throws if the parser chose another kind of options, so this line also checks
        // that the subcommand was recognised.
        EXPECT_EQ(std::get<ConnectOptions>(*parsed).port, port) << text;
    }
    // Text made of digits is judged as a number, so a value far too large is reported as out of
    // range and not as an unknown service. `ssh2` begins with a known service name, but the whole
    // word has to match.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"0", "0 is not a port number from 1 to 65535"},
        {"99999999999999999999", "99999999999999999999 is not a port number from 1 to 65535"},
        {"no-such-service", "unknown TCP service 'no-such-service'"},
        {"ssh2", "unknown TCP service 'ssh2'"},
    };
    for (const auto& [text, message] : refused) {
        const auto run = run_knock({"connect", "host", text, "--psk-env", "K"});
        EXPECT_EQ(run.status, 2) << text;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
}

TEST(CommandLine, HelpDocumentsKeysLagAndStatuses) {
    const auto run = run_knock({"--help"});
    EXPECT_EQ(run.status, 0);
    // These phrases tell users about key bytes, waiting times and exit statuses. Some contain a
    // line break, so rewrapping the help text fails the test even if the words stay the same.
    for (const char* part : {"one\ntrailing line end (LF or CRLF) removed", "window of (now - lag)",
                             "The longest wait for one address is therefore\nperiod + lag + --timeout",
                             "Exit statuses: 0 success; 1 failure", "2 usage error", "3 CAP_NET_ADMIN"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part;
    for (const char* command : {"connect", "forward"}) {
        const auto help = run_knock({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("period + lag + --timeout"), std::string::npos) << command;
        EXPECT_NE(help.out.find("--reuse"), std::string::npos) << command;
        EXPECT_NE(help.out.find("not answered within 2 s"), std::string::npos) << command;
    }
    const auto forward = run_knock({"forward", "--help"});
    for (const char* part : {"that is every user of this host", "--max-waiting", "--max-relayed", "--silent-limit"})
        EXPECT_NE(forward.out.find(part), std::string::npos) << part;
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
    // Timeouts are given in seconds, fractions allowed, and kept in milliseconds: 1.5 becomes
    // 1500.
    EXPECT_EQ(options.timeout, std::chrono::milliseconds{1500});
    EXPECT_EQ(options.family, AF_INET6);
    EXPECT_EQ(options.key.file, "k");
    // Stays off unless --reuse is given, as the forward test below does.
    EXPECT_FALSE(options.reuse);
}

TEST(CommandLine, ForwardListensWhereToldAndConnectsAsConnectWould) {
    struct Case {
        std::string listen;
        std::string address;
        std::uint16_t port;
    };
    const std::vector<Case> cases{
        {"8080", "127.0.0.1", 8080}, {"0.0.0.0:8080", "0.0.0.0", 8080}, {"[::1]:http", "::1", 80}};
    for (const auto& [listen, address, port] : cases) {
        std::vector<const char*> argv{
            "wicketry-knock", "forward", listen.c_str(), "panel.example.org", "https", "--reuse",
            "--period",       "5",       "-4",           "--psk-env",         "K"};
        std::ostringstream out, err;
        auto parsed = parse_command_line(argv, out, err);
        ASSERT_TRUE(parsed.has_value()) << listen << ": " << err.str();
        const auto& options = std::get<ForwardOptions>(*parsed);
        EXPECT_EQ(options.bind_address, address) << listen;
        EXPECT_EQ(options.local_port, port) << listen;
        // The target and the knock options go into `connect`, under the same field names that a
        // plain connect command fills.
        EXPECT_EQ(options.connect.host, "panel.example.org");
        EXPECT_EQ(options.connect.port, 443);
        EXPECT_EQ(options.connect.period, 5u);
        EXPECT_EQ(options.connect.family, AF_INET);
        EXPECT_TRUE(options.connect.reuse);
        EXPECT_EQ(options.connect.key.env, "K");
    }
}

TEST(CommandLine, ForwardLimitsHaveTheirDefaultsOrWhatIsGiven) {
    // An ASSERT macro returns without a value and so cannot stand in a lambda that returns one. A
    // failed parse is therefore recorded with EXPECT, and default limits are returned instead of
    // reading an empty result.
    const auto limits = [](std::vector<const char*> extra) {
        std::vector<const char*> argv{"wicketry-knock", "forward", "8080", "host", "22", "--psk-env", "K"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::ostringstream out, err;
        auto parsed = parse_command_line(argv, out, err);
        EXPECT_TRUE(parsed.has_value()) << err.str();
        return parsed ? std::get<ForwardOptions>(*parsed).limits : ForwardLimits{};
    };
    const auto defaults = limits({});
    EXPECT_EQ(defaults.max_waiting, 32u);
    EXPECT_EQ(defaults.max_relayed, 64u);
    EXPECT_EQ(defaults.silent_limit, std::chrono::milliseconds{10'000});
    // 010 is ten and not octal eight, and 0.25 seconds is 250 ms.
    const auto given = limits({"--max-waiting", "010", "--max-relayed", "2", "--silent-limit", "0.25"});
    EXPECT_EQ(given.max_waiting, 10u);
    EXPECT_EQ(given.max_relayed, 2u);
    EXPECT_EQ(given.silent_limit, std::chrono::milliseconds{250});
}

TEST(Genkey, PrintsThirtyTwoFreshRandomBytesAsOneBase64Line) {
    const auto first = run_knock({"genkey"});
    const auto second = run_knock({"genkey"});
    ASSERT_EQ(first.status, 0);
    ASSERT_TRUE(first.out.ends_with('\n'));
    // The check above guarantees a last character, so size() - 1 cannot wrap below zero.
    const std::string text = first.out.substr(0, first.out.size() - 1);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    base64_decode_ctx decoder;
    base64_decode_init(&decoder);
    // Room for the bytes of 64 base64 characters. The length check below has to come before the
    // decoding, or a longer text could write past the end of the array.
    std::uint8_t decoded[BASE64_DECODE_LENGTH(64)];
    std::size_t length = sizeof decoded;
    ASSERT_LE(text.size(), 64u);
    EXPECT_EQ(base64_decode_update(&decoder, &length, decoded, text.size(), text.data()), 1);
    EXPECT_EQ(base64_decode_final(&decoder), 1);  // the padding is complete
    EXPECT_EQ(length, 32u);
    // 32 bytes are ten groups of three with two bytes left over, which makes 44 characters ending
    // in exactly one `=`.
    EXPECT_TRUE(text.ends_with("=") && !text.ends_with("=="));
    // Equal lines would mean that the key is fixed or seeded the same way on each run.
    EXPECT_NE(first.out, second.out);
}

}  // namespace
}  // namespace wicketry::test_support
