#pragma once
// Knock codes: the 32-bit TCP initial sequence number that opens a port for
// one connection during one time window.
//
//   key block K = [port >> 8, port & 0xff, key_block_separator] + psk bytes
//   message   M = decimal ASCII of the window index t / P, no leading zeros
//   code        = first four bytes of HMAC-SHA3-256(K, M), big-endian
//
// Clients link this library alone to compute the same codes as the daemon.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <wicketry/clock.hpp>
#include <wicketry/window.hpp>

namespace wicketry {

// A knock code: a SYN's 32-bit initial sequence number, written in decimal in
// nft commands and logs.
using KnockCode = std::uint32_t;

// Byte 2 of every key block (':'). Fixed for good: changing it changes every code.
inline constexpr std::uint8_t key_block_separator = 0x3A;

// The HMAC key for a port and psk: port high byte, port low byte, separator,
// then the psk bytes unchanged. Callers that keep it should wipe it.
std::vector<std::uint8_t> key_block(std::span<const std::uint8_t> psk, std::uint16_t port);

// The knock-code generator of one (port, psk) pair. All work that depends only
// on the key is done once in create(); sequence_at() works on a copy of the
// keyed state, so it gives the same answer for the same t whatever was asked
// before, and may be called from several threads at once. Copies share the
// immutable keyed state. The psk itself is not kept.
class SequenceMac final {
public:
    // The psk is taken as raw bytes, in any length. The period must be at least
    // 1 second; it is checked only when a code is asked for.
    static SequenceMac create(std::span<const std::uint8_t> psk, std::uint16_t port, std::uint64_t period);
    // The psk's bytes as they are (for a configured key: its UTF-8 bytes).
    static SequenceMac create(std::string_view psk, std::uint16_t port, std::uint64_t period);

    // The code of the window that contains epoch second t.
    KnockCode sequence_at(std::uint64_t t) const;

    std::uint64_t period() const noexcept { return period_; }

private:
    struct Keyed;  // HMAC-SHA3-256 inner and outer states after the key

    SequenceMac(std::shared_ptr<const Keyed> keyed, std::uint64_t period) noexcept
        : keyed_(std::move(keyed)), period_(period) {}

    std::shared_ptr<const Keyed> keyed_;
    std::uint64_t period_;
};

}  // namespace wicketry
