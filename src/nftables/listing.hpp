#pragma once
// Pure parsers for nft's listing text: rows, numbers, and the input chain's
// jump rules with their handles. No I/O, no logging; readback.hpp runs the
// listing and reports what these return.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wicketry::nft {

// Rows cut at line feeds; a carriage return before a line feed goes with it;
// a trailing line feed does not start another row.
std::vector<std::string_view> split_rows(std::string_view text);

// Decimal digits with at most one leading "+"; nothing else, and it must fit T.
template <std::unsigned_integral T>
std::optional<T> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) return std::nullopt;
    return value;
}

struct JumpRule {
    std::uint16_t port = 0;
    std::uint64_t handle = 0;
    bool operator==(const JumpRule&) const = default;
};

struct ChainListing {
    std::vector<JumpRule> rules;               // in listing order, duplicates kept
    std::vector<std::string_view> unexpected;  // rows as they were (views into the listing)
};

// Reads `nft -a list chain inet wicketry input` output.
ChainListing parse_input_chain(std::string_view listing);

}  // namespace wicketry::nft
