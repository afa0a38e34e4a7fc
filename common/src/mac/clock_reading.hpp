#pragma once
// Turning one real-time clock reading into epoch seconds or milliseconds,
// apart from the clock itself so that readings before 1970 can be tried.

#include <cstdint>
#include <ctime>

#include <wicketry/clock.hpp>

namespace wicketry::detail {

// Both stop the process with "Unable to calculate epoch time: …" and status 1
// when the reading lies before the epoch.
std::uint64_t seconds_of(const timespec& reading);
uint128 millis_of(const timespec& reading);

}  // namespace wicketry::detail
