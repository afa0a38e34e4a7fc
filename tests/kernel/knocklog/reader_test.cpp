// The reader bound to a real nflog group: packets logged by an nftables rule
// come back as events with their source address, and the group is its alone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "knocklog/reader.hpp"
#include "nftables/knock_log.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/nft_cli.hpp"

namespace wicketry::knocklog {
namespace {

using wicketry::test_support::nft_cli;

// The tests share one course: open the reader, add the logging rule, send datagrams, then collect
// events with read_events. The reader is opened first because the kernel delivers logged packets
// only to a group that is already bound. Nothing has to listen on port 9, as the rule sees the
// datagrams in the output hook on their way out.
class ReaderKernel : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the ip command, since a child process inherits the namespace of its parent;
        // the loopback of a new namespace starts out down.
        wicketry::test_support::enter_fresh_netns();
        ASSERT_EQ(std::system("ip link set lo up"), 0);
    }

    // Every UDP datagram to port 9 leaving this namespace is logged with `prefix`.
    static void log_udp_9(const std::string& prefix) {
        // The order matters: the chain needs its table and the rule its chain. Adding a table or
        // chain that exists already is no error in nft, so a second call just appends another
        // rule. The single quotes keep a shell from acting on the braces, the semicolons and the
        // inner double quotes.
        for (const std::string& command :
             {std::string("add table inet knocklog_test"),
              std::string("'add chain inet knocklog_test out { type filter hook output priority 0; policy accept; }'"),
              "'add rule inet knocklog_test out udp dport 9 log prefix \"" + prefix + "\" group " +
                  std::to_string(nft::knock_log_group) + "'"}) {
            const auto done = nft_cli(command);
            ASSERT_EQ(done.status, 0) << done.output;
        }
    }

    static void send_udp_9(int family, const char* address) {
        const int fd = ::socket(family, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_storage to{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(9);
            ::inet_pton(AF_INET, address, &v4->sin_addr);
            length = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(9);
            ::inet_pton(AF_INET6, address, &v6->sin6_addr);
            length = sizeof *v6;
        }
        EXPECT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length), 1) << std::strerror(errno);
        ::close(fd);
    }

    // Waits for the socket, then drains it; the events it delivered.
    static std::vector<KnockEvent> read_events(NflogReader& reader, std::size_t wanted) {
        std::vector<KnockEvent> events;
        const EventSink sink = [&](const KnockEvent& event) { events.push_back(event); };
        // Gives up after 20 waits of 100 ms, about two seconds when nothing arrives. One drain may
        // deliver several events, so the result can hold more than `wanted`.
        for (int round = 0; round < 20 && events.size() < wanted; ++round) {
            pollfd watched{reader.fd(), POLLIN, 0};
            if (::poll(&watched, 1, 100) > 0) {
                EXPECT_TRUE(reader.drain(sink).has_value());
            }
        }
        return events;
    }
};

TEST_F(ReaderKernel, LoggedPacketsBecomeEventsWithTheirSourceAddress) {
    auto reader = NflogReader::open(nft::knock_log_group);
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    log_udp_9(nft::knock_log_prefix(nft::KnockOutcome::replayed, 2222));

    send_udp_9(AF_INET, "127.0.0.1");
    send_udp_9(AF_INET6, "::1");

    const auto events = read_events(*reader, 2);
    // The datagrams went to port 9, yet the events say 2222: outcome and port come from the log
    // prefix, only the address from the packet.
    EXPECT_EQ(events, (std::vector<KnockEvent>{{nft::KnockOutcome::replayed, 2222, "127.0.0.1"},
                                               {nft::KnockOutcome::replayed, 2222, "::1"}}));
    // Nothing is left, and draining an empty socket neither blocks nor fails.
    EXPECT_TRUE(reader->drain([](const KnockEvent&) { ADD_FAILURE() << "an event from nowhere"; }).has_value());
}

TEST_F(ReaderKernel, PacketsOfAnotherPrefixAreIgnored) {
    auto reader = NflogReader::open(nft::knock_log_group);
    ASSERT_TRUE(reader.has_value()) << reader.error().display();
    // Each packet is logged twice: once by someone else's rule, once by ours.
    log_udp_9("someone else ");
    // Lands behind the first rule in the same chain. A log statement does not end evaluation, so
    // each datagram passes both rules.
    log_udp_9(nft::knock_log_prefix(nft::KnockOutcome::admitted, 22));
    send_udp_9(AF_INET, "127.0.0.1");
    send_udp_9(AF_INET, "127.0.0.1");
    // Asks for three events where two are due, so read_events uses up all its rounds and a wrongly
    // accepted packet has time to show up.
    EXPECT_EQ(read_events(*reader, 3),
              (std::vector<KnockEvent>(2, KnockEvent{nft::KnockOutcome::admitted, 22, "127.0.0.1"})));
}

TEST_F(ReaderKernel, TheGroupHasOneReaderAtATimeAndIsFreeAgainAfterwards) {
    {
        auto first = NflogReader::open(nft::knock_log_group);
        ASSERT_TRUE(first.has_value()) << first.error().display();
        // The group must stay bound through the move, and the moved-from `first`, still in scope,
        // must not matter: the second open has to fail while `moved` lives.
        auto moved = std::move(*first);
        const auto second = NflogReader::open(nft::knock_log_group);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().display(), "cannot bind nflog group " + std::to_string(nft::knock_log_group) + ": " +
                                                std::strerror(EPERM) + " (another program may be reading this group)");
    }
    // Leaving the block destroyed `moved`, which must have released the group for this open to
    // succeed.
    EXPECT_TRUE(NflogReader::open(nft::knock_log_group).has_value());
}

}  // namespace
}  // namespace wicketry::knocklog
