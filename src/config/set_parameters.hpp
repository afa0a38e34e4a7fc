#pragma once
// The declaration of a port's two sets, from its resolved settings. The daemon
// installs them with these values; the administration tool checks against them.

#include <cstdint>

namespace wicketry::config {

// Set timeout P + 2T: a spent code stays refused for as long as it could be valid.
constexpr std::uint64_t set_timeout(std::uint64_t period, std::uint64_t tolerance) { return period + 2 * tolerance; }

// n × (⌊T/P⌋ + 8) elements: room for every key's current and past codes.
constexpr std::uint64_t set_size(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance) {
    return keys * (tolerance / period + 8);
}

}  // namespace wicketry::config
