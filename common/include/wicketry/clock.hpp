#pragma once
// The real-time clock, read as time since the Unix epoch. A clock set before
// 1970 has no meaningful window, so both functions print "Unable to calculate
// epoch time: …" on standard error and end the process with status 1.

#include <cstdint>

namespace wicketry {

// unsigned __int128, spelt so that -Wpedantic accepts it.
__extension__ typedef unsigned __int128 uint128;

// Whole seconds since 1970-01-01T00:00:00 UTC, truncated.
std::uint64_t epoch_seconds();

// Whole milliseconds since the epoch, truncated.
uint128 epoch_millis();

}  // namespace wicketry
