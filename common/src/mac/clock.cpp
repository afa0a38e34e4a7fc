// Reading the real-time clock as epoch seconds and milliseconds.
#include <wicketry/clock.hpp>

#include <wicketry/fatal.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mac/clock_reading.hpp"

namespace wicketry {
namespace {

// Every code depends on the time: without it nothing the program does is right.
[[noreturn]] void no_epoch_time(const char* reason) { fatal(std::string("Unable to calculate epoch time: ") + reason); }

// A reading is tv_sec whole seconds plus tv_nsec (always 0..999999999), so any
// negative tv_sec lies before the epoch.
void require_after_epoch(const timespec& reading) {
    if (reading.tv_sec >= 0) return;
    const long long nanos_before = -static_cast<long long>(reading.tv_sec) * 1'000'000'000LL - reading.tv_nsec;
    char reason[96];
    std::snprintf(reason, sizeof reason, "the real-time clock reads %lld.%09lld s before 1970-01-01T00:00:00Z",
                  nanos_before / 1'000'000'000LL, nanos_before % 1'000'000'000LL);
    no_epoch_time(reason);
}

timespec read_clock() {
    timespec reading{};
    if (clock_gettime(CLOCK_REALTIME, &reading) != 0) {
        const int error = errno;
        char reason[128];
        std::snprintf(reason, sizeof reason, "clock_gettime: %s (os error %d)", std::strerror(error), error);
        no_epoch_time(reason);
    }
    return reading;
}

}  // namespace

namespace detail {

std::uint64_t seconds_of(const timespec& reading) {
    require_after_epoch(reading);
    return static_cast<std::uint64_t>(reading.tv_sec);
}

uint128 millis_of(const timespec& reading) {
    require_after_epoch(reading);
    return static_cast<uint128>(reading.tv_sec) * 1000U + static_cast<uint128>(reading.tv_nsec) / 1'000'000U;
}

}  // namespace detail

std::uint64_t epoch_seconds() { return detail::seconds_of(read_clock()); }

uint128 epoch_millis() { return detail::millis_of(read_clock()); }

}  // namespace wicketry
