#pragma once
// Time windows: wall-clock time cut into windows of `period` seconds counted
// from the Unix epoch. t is epoch seconds, P the period, T the tolerance.
//
// A code issued at offset m of its window lives for P + T - m seconds, so it
// lapses T seconds after its window ends whenever it was issued.

#include <cstdint>

namespace wicketry {

// Seconds a client knocks behind its clock by default, so that it never knocks
// for a window whose codes the server has not loaded yet. A tolerance below it
// makes such clients fail at the start of every window.
inline constexpr std::uint64_t default_client_lag = 2;

namespace detail {
// Ends the process through wicketry::fatal: a period of 0 is a bug, never a setting.
[[noreturn]] void zero_period();
}  // namespace detail

constexpr std::uint64_t checked_period(std::uint64_t period) {
    if (period == 0) detail::zero_period();
    return period;
}

// c = t / P
constexpr std::uint64_t window_index(std::uint64_t t, std::uint64_t period) { return t / checked_period(period); }

// m = t mod P: whole seconds already gone in the current window.
constexpr std::uint64_t window_offset(std::uint64_t t, std::uint64_t period) { return t % checked_period(period); }

// c * P = t - m
constexpr std::uint64_t window_start(std::uint64_t t, std::uint64_t period) { return t - window_offset(t, period); }

// t - m - T. Wraps around below zero on purpose: only its changes matter, and
// for a fixed tolerance it changes exactly when the window start does.
constexpr std::uint64_t window_mark(std::uint64_t t, std::uint64_t period, std::uint64_t tolerance) {
    return window_start(t, period) - tolerance;
}

// L = P + T - m: the firewall timeout of a code issued at t.
constexpr std::uint64_t code_lifetime(std::uint64_t t, std::uint64_t period, std::uint64_t tolerance) {
    return period + tolerance - window_offset(t, period);
}

}  // namespace wicketry
