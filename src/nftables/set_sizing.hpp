#pragma once
// The declaration of a port's two sets, from its key count, period and
// tolerance. The daemon installs them with these values; the administration
// tool checks against them.

#include <cstdint>
#include <limits>

#include "nftables/plan.hpp"

namespace wicketry::nft {

namespace detail {
inline constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }
constexpr std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > max_u64 / a ? max_u64 : a * b;
}
}  // namespace detail

// Set timeout P + 2T: a spent code stays refused for as long as it could be valid.
constexpr std::uint64_t set_timeout(std::uint64_t period, std::uint64_t tolerance) {
    return detail::add_sat(period, detail::mul_sat(2, tolerance));
}

// The sets' garbage collection runs every 2 × timeout.
constexpr std::uint64_t set_gc_interval(std::uint64_t period, std::uint64_t tolerance) {
    return detail::mul_sat(2, set_timeout(period, tolerance));
}

// The kernel counts an element against the set's size from its insertion
// until the set's garbage collector has removed it, and that collector runs
// only every gc-interval G = 2 × (P + 2T); a run that meets a transaction in
// progress is skipped until the next. So an element can count for up to its
// lifetime plus 2G after it expired.
//
// Per window each key contributes at most one code to each set:
// - valid set: added at the window start, lifetime ≤ P + T;
// - spent set: added by the packet path when the code is used (no later than
//   P + T after the window start, and only once: it is refused afterwards),
//   default lifetime P + 2T.
// The longest a window's code counts is thus 2P + 3T + 2G = 6P + 11T after its
// window's start, so at most W = 7 + ⌈11T/P⌉ windows (the current included)
// have codes still counted at any moment. A reload that changes keys but not
// their number keeps the spent set with the old keys' codes, and spent codes
// restored across a restart come from the same windows: twice that room
// covers both. A spent set made or replaced with codes carried into it (a
// reload that removes keys, a restart, a repair) also gets one place per
// carried code on top (firewall.cpp), so S need not cover codes of keys that
// are gone. A port without keys still gets sets of a usable size.
//
// S = 2 × max(n, 1) × (7 + ⌈11T/P⌉), at most the kernel's 32-bit limit.
constexpr std::uint64_t set_size(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance) {
    constexpr std::uint64_t kernel_limit = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t p = period == 0 ? 1 : period;  // validation refuses 0
    const std::uint64_t eleven_t = detail::mul_sat(11, tolerance);
    const std::uint64_t windows = detail::add_sat(7, eleven_t / p + (eleven_t % p != 0 ? 1 : 0));
    const std::uint64_t size = detail::mul_sat(detail::mul_sat(2, keys == 0 ? 1 : keys), windows);
    return size > kernel_limit ? kernel_limit : size;
}

// A port's reuse sets (reuse_from_source) take the same declaration: the rule
// that spends a code records its address in the same packet, with the spent
// set's timeout, so together they never hold more than the spent set.
constexpr SetParameters set_parameters(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance) {
    return {set_size(keys, period, tolerance), set_timeout(period, tolerance), set_gc_interval(period, tolerance)};
}

}  // namespace wicketry::nft
