// Where forward listens, and what it says when it cannot.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knock/knock_connect.hpp"
#include "knock/listen_address.hpp"

namespace wicketry::test_support {
namespace {
using namespace wicketry::knock;

// Covers the steps before forward can accept a client. parse_listen_address turns text into an
// address and a port or an error sentence, and listen_on opens the socket or explains why it could
// not. is_loopback and wait_text are small helpers, checked with tables of edge values.
TEST(ListenAddress, ReadsPortAddressAndBracketedIPv6) {
    struct Case {
        std::string text;
        std::string address;
        std::uint16_t port;
    };
    for (const auto& [text, address, port] : std::vector<Case>{{"8080", "127.0.0.1", 8080},
                                                               {"192.0.2.7:8080", "192.0.2.7", 8080},
                                                               {"0.0.0.0:https", "0.0.0.0", 443},
                                                               {"[::1]:8080", "::1", 8080},
                                                               {"[2001:db8::7]:80", "2001:db8::7", 80}}) {
        const auto parsed = parse_listen_address(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->address, address) << text;
        EXPECT_EQ(parsed->port, port) << text;
    }
}

TEST(ListenAddress, RefusesWhatItCannotBindWithASentence) {
    // Host names are not looked up, hence the refusal of `localhost`. An IPv6 address without
    // brackets is refused because its own colons cannot be told from the one before the port.
    // Brackets promise IPv6, so an IPv4 address inside them is refused too.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"localhost:8080", "'localhost' is not an IPv4 address to listen on"},
        {"::1:8080", "is not a place to listen"},
        {"[::1]8080", "is not a place to listen"},
        {"[192.0.2.1]:80", "'192.0.2.1' is not an IPv6 address to listen on"},
        {"192.0.2.7:", "is not a place to listen"},
        {"192.0.2.7:0", "0 is not a port number from 1 to 65535"},
        {"", "is not a place to listen"},
    };
    for (const auto& [text, message] : cases) {
        const auto parsed = parse_listen_address(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_NE(parsed.error().find(message), std::string::npos) << text << ": " << parsed.error();
    }
}

TEST(ListenAddress, APortInUseOrAForeignAddressIsExplained) {
    // Port 0 lets the kernel choose a free port, so the test cannot clash with a running program.
    // `first` must stay in scope, as it keeps the port taken for the second attempt.
    auto first = listen_on(ListenAddress{"127.0.0.1", 0});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(first->get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // The kernel reports the port in network byte order.
    const std::uint16_t port = ntohs(bound.sin_port);

    const auto taken = listen_on(ListenAddress{"127.0.0.1", port});
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, "cannot listen on 127.0.0.1 port " + std::to_string(port) +
                                         ": Address already in use (another program listens there; choose another "
                                         "LOCAL_PORT)");
    const auto foreign = listen_on(ListenAddress{"192.0.2.7", port});
    ASSERT_FALSE(foreign.has_value());
    EXPECT_NE(foreign.error().message.find("(no interface of this host has that address)"), std::string::npos)
        << foreign.error().message;
}

TEST(ListenAddress, OnlyAddressesNoOtherHostReachesAreLoopback) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"127.0.0.1", true},        {"127.255.0.9", true},      {"::1", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},         {"::", false},
        {"10.0.0.1", false},        {"126.255.255.255", false}, {"128.0.0.1", false},
        {"::ffff:10.0.0.1", false}, {"fe80::1", false},         {"::2", false},
    };
    for (const auto& [address, loopback] : cases) EXPECT_EQ(is_loopback(address), loopback) << address;
}

TEST(WaitText, RoundsUpToTenths) {
    // Any started tenth counts in full: 27401 ms is 274.01 tenths, which becomes 275 and so 27.5
    // s. Exact tenths such as 100 ms are not raised.
    const std::vector<std::pair<long, std::string>> cases{{0, "0.0 s"},   {1, "0.1 s"},       {100, "0.1 s"},
                                                          {101, "0.2 s"}, {27'401, "27.5 s"}, {32'000, "32.0 s"}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(wait_text(std::chrono::milliseconds{ms}), text) << ms;
}

}  // namespace
}  // namespace wicketry::test_support
