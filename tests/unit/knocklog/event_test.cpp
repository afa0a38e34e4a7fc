// The knock log's prefixes and packets, decoded into events and log lines.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "knocklog/event.hpp"
#include "nftables/knock_log.hpp"

namespace wicketry::knocklog {
namespace {

using nft::KnockOutcome;

// Takes int because a braced list of char would reject values such as 0xfd where char is signed.
// Appending byte by byte keeps the zeros, at which a string literal would end.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// IPv4 header of a SYN from 10.200.0.2 to 10.200.0.1 (options-free, 20 bytes).
const std::string ipv4 = bytes({0x45, 0, 0, 60, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 200, 0, 2, 10, 200, 0, 1});
// IPv6 header from fd00:200::2 to fd00:200::1.
const std::string ipv6 = bytes({0x60, 0, 0, 0, 0,    40, 6, 64, 0xfd, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0,    0, 0, 2, 0xfd, 0,  2, 0,  0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// No line means that decode() must refuse the input altogether. An event whose address can't be
// read still has a line.
struct Case {
    const char* name;
    std::string prefix;
    std::string packet;
    std::optional<std::string> line;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Decode, PrefixAndPacket) {
    const auto event = decode(GetParam().prefix, GetParam().packet);
    // Stops the test on a mismatch, so the optional line is dereferenced below only when it holds
    // a text.
    ASSERT_EQ(event.has_value(), GetParam().line.has_value());
    if (event) {
        EXPECT_EQ(describe(*event), *GetParam().line);
    }
}

// A bad prefix drops the event, a bad packet only costs the address. The cut headers are one byte
// short of the source address: it fills bytes 12 to 15 in IPv4, so 15 bytes are too few, and bytes
// 8 to 23 in IPv6, so 23 are. The byte 0x50 claims IP version 5. Port 65536 is the first that no
// longer fits in 16 bits. Prefixes written as literals also pin the wording that
// nft::knock_log_prefix() must share with the parser.
INSTANTIATE_TEST_SUITE_P(Events, Decode,
                         ::testing::Values(Case{"admitted_v4", nft::knock_log_prefix(KnockOutcome::admitted, 22), ipv4,
                                                "Knock admitted on port 22 from 10.200.0.2"},
                                           Case{"replayed_v6", nft::knock_log_prefix(KnockOutcome::replayed, 65535),
                                                ipv6, "Replayed knock refused on port 65535 from fd00:200::2"},
                                           Case{"reused_v6", "wicketry reuse 443", ipv6,
                                                "Knock admitted again from the knocking address on port 443 from "
                                                "fd00:200::2"},
                                           Case{"refused_port_0", nft::knock_log_prefix(KnockOutcome::refused, 0), ipv4,
                                                "Connection without a valid knock refused on port 0 from 10.200.0.2"},
                                           Case{"short_v4_header", "wicketry admit 22", ipv4.substr(0, 15),
                                                "Knock admitted on port 22 from an unreadable address"},
                                           Case{"short_v6_header", "wicketry admit 22", ipv6.substr(0, 23),
                                                "Knock admitted on port 22 from an unreadable address"},
                                           Case{"no_packet", "wicketry replay 22", "",
                                                "Replayed knock refused on port 22 from an unreadable address"},
                                           Case{"other_version", "wicketry admit 22", bytes({0x50}) + ipv4.substr(1),
                                                "Knock admitted on port 22 from an unreadable address"},
                                           // Someone else's rule logging to the same group, or a mangled prefix.
                                           Case{"foreign_prefix", "ssh-scan ", ipv4, std::nullopt},
                                           Case{"unknown_outcome", "wicketry allow 22", ipv4, std::nullopt},
                                           Case{"port_too_large", "wicketry admit 65536", ipv4, std::nullopt},
                                           Case{"port_signed", "wicketry admit +22", ipv4, std::nullopt},
                                           Case{"port_missing", "wicketry admit ", ipv4, std::nullopt},
                                           Case{"trailing_text", "wicketry admit 22 x", ipv4, std::nullopt},
                                           Case{"no_space", "wicketry admit", ipv4, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A SYN's TCP header after each kind of IP header: source port 40000 (0x9c40),
// sequence number 0xdeadbeef.
const std::string syn = bytes({0x9c, 0x40, 0, 22, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0, 0xa0, 0x02, 0xfa, 0xf0});

// An attempt that can't be read must leave the rest of the event intact, so every packet here has
// to decode and only the attempt may be missing.
TEST(DecodeAttempt, SourcePortAndSequenceComeFromTheTcpHeader) {
    const Attempt expected{40000, 0xdeadbeef};
    // The low half of 0x46 gives a header of 6 words, 24 bytes, which makes room for the four
    // option bytes. A decoder that assumed 20 bytes would read the options 1, 1 as source port
    // 257.
    const auto with_options = bytes({0x46}) + ipv4.substr(1) + bytes({1, 1, 1, 0}) + syn;
    auto udp = ipv4 + syn;
    // Byte 9 of the IPv4 header is the protocol: 17 is UDP, where TCP is 6. The bytes that follow
    // still look like a SYN, so only this field can rule the attempt out.
    udp[9] = 17;
    struct AttemptCase {
        const char* name;
        std::string packet;
        std::optional<Attempt> attempt;
    };
    // The sequence number fills bytes 4 to 7 of the TCP header, so a header cut to 7 bytes lacks
    // its last byte. The source port is complete there, but half an attempt is not reported.
    for (const auto& c :
         {AttemptCase{"ipv4", ipv4 + syn, expected}, AttemptCase{"ipv4_options", with_options, expected},
          AttemptCase{"ipv6", ipv6 + syn, expected},
          AttemptCase{"tcp_header_cut", ipv4 + syn.substr(0, 7), std::nullopt},
          AttemptCase{"not_tcp", udp, std::nullopt}, AttemptCase{"ip_header_only", ipv6, std::nullopt}}) {
        const auto event = decode(nft::knock_log_prefix(KnockOutcome::admitted, 22), c.packet);
        ASSERT_TRUE(event.has_value()) << c.name;
        EXPECT_EQ(event->attempt, c.attempt) << c.name;
    }
}

// Writer and parser of the prefix must agree, as the prefix alone carries the outcome and the port
// from the rule to the log. The ports are both ends of the 16-bit range and a common one.
TEST(KnockLogPrefix, EveryOutcomeAndPortReadsBack) {
    for (const auto outcome :
         {KnockOutcome::admitted, KnockOutcome::replayed, KnockOutcome::refused, KnockOutcome::reused})
        for (const std::uint16_t port : {0, 22, 65535}) {
            const auto prefix = nft::knock_log_prefix(outcome, port);
            // nft refuses log prefixes of 128 bytes or more.
            EXPECT_LT(prefix.size(), 128u);
            // The extra parentheses keep the macro from splitting its arguments at the comma
            // inside the braces.
            EXPECT_EQ(nft::parse_knock_log_prefix(prefix), (nft::KnockLogEntry{outcome, port})) << prefix;
        }
}

}  // namespace
}  // namespace wicketry::knocklog
