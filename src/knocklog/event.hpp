#pragma once
// One packet of the knock log as an event: what the port chain decided, for
// which port and whose address. Pure decoding, no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nftables/knock_log.hpp"

namespace wicketry::knocklog {

// What tells one connection attempt from another: a retransmitted SYN comes
// from the same source port with the same sequence number. Held in memory
// only, never logged: the sequence number is the knock code.
struct Attempt {
    std::uint16_t source_port = 0;
    std::uint32_t sequence = 0;
    bool operator==(const Attempt&) const = default;
};

struct KnockEvent {
    nft::KnockOutcome outcome;
    std::uint16_t port;
    std::string source;  // the sender's IPv4 or IPv6 address as text
    // None when the logged bytes hold no readable TCP header.
    std::optional<Attempt> attempt = std::nullopt;
    bool operator==(const KnockEvent&) const = default;
};

// `prefix` is the log prefix of the rule, `packet` the logged bytes from the
// network header on. None when the prefix is not one of ours.
std::optional<KnockEvent> decode(std::string_view prefix, std::string_view packet);

// The log line: "Knock admitted on port 22 from 10.200.0.2" and the like.
std::string describe(const KnockEvent& event);

}  // namespace wicketry::knocklog
