#include "knocklog/event.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace wicketry::knocklog {
namespace {

constexpr std::size_t ipv4_source_at = 12;
constexpr std::size_t ipv6_source_at = 8;

// The source address of an IPv4 or IPv6 header, or a placeholder when the
// bytes are too short or of another version.
std::string source_address(std::string_view packet) {
    if (packet.empty()) return "an unreadable address";
    const unsigned version = static_cast<unsigned char>(packet.front()) >> 4;
    char text[INET6_ADDRSTRLEN] = {};
    if (version == 4 && packet.size() >= ipv4_source_at + 4) {
        in_addr address{};
        std::memcpy(&address, packet.data() + ipv4_source_at, sizeof address);
        if (::inet_ntop(AF_INET, &address, text, sizeof text)) return text;
    } else if (version == 6 && packet.size() >= ipv6_source_at + 16) {
        in6_addr address{};
        std::memcpy(&address, packet.data() + ipv6_source_at, sizeof address);
        if (::inet_ntop(AF_INET6, &address, text, sizeof text)) return text;
    }
    return "an unreadable address";
}

}  // namespace

std::optional<KnockEvent> decode(std::string_view prefix, std::string_view packet) {
    const auto entry = nft::parse_knock_log_prefix(prefix);
    if (!entry) return std::nullopt;
    return KnockEvent{entry->outcome, entry->port, source_address(packet)};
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
    }
    return fmt::format("{} on port {} from {}", what, event.port, event.source);
}

}  // namespace wicketry::knocklog
