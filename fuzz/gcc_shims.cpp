// Lets libFuzzer drive code compiled by GCC. GCC instruments with
// -fsanitize-coverage=trace-pc (one call per basic block) and trace-cmp, while
// libFuzzer 14 only reads inline 8-bit counters. Each block's call lands here
// and bumps the counter its address hashes to; the counters are handed to
// libFuzzer at start-up like the ones clang would have emitted.
//
// Why GCC: clang 14 cannot compile the error types against libstdc++ 12
// (mutually recursive std::vector members trip its constexpr destructor
// checks), so the parser code is built with the project's own compiler.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_begin, const std::uintptr_t* pcs_end);
}

namespace {

constexpr std::size_t slots = std::size_t{1} << 16;
std::uint8_t counters[slots];
std::uintptr_t pc_table[2 * slots];  // pairs of (pseudo address, flags)

[[gnu::constructor]] void register_counters() {
    for (std::size_t i = 0; i < slots; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + slots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * slots);
}

}  // namespace

extern "C" {

[[gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    pc ^= pc >> 17;
    pc *= 0x9E3779B97F4A7C15u;
    ++counters[(pc >> 40) & (slots - 1)];
}

// Floating-point comparisons give no guidance here and libFuzzer has no hooks for them.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
