// Decoding one nflog packet of the knock log into an event, and its log line.
#include "knocklog/event.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace wicketry::knocklog {
namespace {

// Offsets count from the first byte of the IP header, where the logged bytes begin.
constexpr std::size_t ipv4_source_at = 12;
constexpr std::size_t ipv6_source_at = 8;

// The source address of an IPv4 or IPv6 header, or a placeholder when the
// bytes are too short or of another version.
std::string source_address(std::string_view packet) {
    if (packet.empty()) return "an unreadable address";
    // The version is the high half of the first byte: 0x45 gives 4. The cast comes first because a
    // plain char may be signed, and a negative one would shift to a wrong number.
    const unsigned version = static_cast<unsigned char>(packet.front()) >> 4;
    char text[INET6_ADDRSTRLEN] = {};
    if (version == 4 && packet.size() >= ipv4_source_at + 4) {
        in_addr address{};
        // Copied out rather than cast in place, since the logged bytes need not be aligned for an
        // address structure.
        std::memcpy(&address, packet.data() + ipv4_source_at, sizeof address);
        if (::inet_ntop(AF_INET, &address, text, sizeof text)) return text;
    } else if (version == 6 && packet.size() >= ipv6_source_at + 16) {
        in6_addr address{};
        std::memcpy(&address, packet.data() + ipv6_source_at, sizeof address);
        if (::inet_ntop(AF_INET6, &address, text, sizeof text)) return text;
    }
    return "an unreadable address";
}

// Reads network byte order on any host: bytes 0x00 0x16 give 22. There is no bounds check, so the
// caller must know that at + 1 lies inside the bytes.
std::uint16_t be16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                      static_cast<unsigned char>(bytes[at + 1]));
}

// Widened before the shift, as a 16-bit value would be promoted to a signed int and could
// overflow. Needs four bytes from `at`.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(be16(bytes, at)) << 16 | be16(bytes, at + 2);
}

constexpr unsigned tcp = 6;
constexpr std::size_t ipv6_header = 40;
constexpr std::size_t tcp_sequence_end = 8;

// Source port and sequence number of a TCP segment right after the IP header
// (IPv6 with extension headers is left unread).
std::optional<Attempt> attempt_of(std::string_view packet) {
    if (packet.empty()) return std::nullopt;
    const unsigned version = static_cast<unsigned char>(packet.front()) >> 4;
    std::size_t at = 0;
    if (version == 4 && packet.size() >= 20) {
        if (static_cast<unsigned char>(packet[9]) != tcp) return std::nullopt;
        // The low half of the first byte is the header length in 32-bit words: 0x45 gives 5 * 4 =
        // 20 bytes, and options can raise it to 60. A value under 5 is no valid header, hence the
        // check below.
        at = (static_cast<unsigned char>(packet[0]) & 0x0F) * 4u;
        if (at < 20) return std::nullopt;
    } else if (version == 6 && packet.size() >= ipv6_header) {
        // Byte 6 names whatever follows the fixed header, so an extension header fails this test
        // as well as another protocol does.
        if (static_cast<unsigned char>(packet[6]) != tcp) return std::nullopt;
        at = ipv6_header;
    } else {
        return std::nullopt;
    }
    // Only the ports and the sequence number are needed, not the whole TCP header: after a 20-byte
    // IPv4 header, 28 bytes are enough.
    if (packet.size() < at + tcp_sequence_end) return std::nullopt;
    // The two bytes skipped at `at` + 2 are the destination port, which the event already has from
    // the log prefix.
    return Attempt{be16(packet, at), be32(packet, at + 4)};
}

}  // namespace

// Only the prefix can reject a packet. Bytes that cannot be read still give an event, with the
// placeholder address and no attempt, so the knock is not lost from the log.
std::optional<KnockEvent> decode(std::string_view prefix, std::string_view packet) {
    const auto entry = nft::parse_knock_log_prefix(prefix);
    if (!entry) return std::nullopt;
    return KnockEvent{entry->outcome, entry->port, source_address(packet), attempt_of(packet)};
}

std::string describe(const KnockEvent& event) {
    const char* what = "";
    switch (event.outcome) {
        case nft::KnockOutcome::admitted:
            what = "Knock admitted";
            break;
        case nft::KnockOutcome::replayed:
            what = "Replayed knock refused";
            break;
        case nft::KnockOutcome::refused:
            what = "Connection without a valid knock refused";
            break;
        case nft::KnockOutcome::reused:
            what = "Knock admitted again from the knocking address";
            break;
        case nft::KnockOutcome::spent:
            what = "Knock code spent";
            break;
    }
    return fmt::format("{} on port {} from {}", what, event.port, event.source);
}

}  // namespace wicketry::knocklog
