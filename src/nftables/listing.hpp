#pragma once
// Pure parsers for nft's listing text: the input chain (jump rules and their
// handles) and one set's declaration. No I/O, no logging; the callers in
// readback.hpp run the listings and report what these return.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

struct SetDescription {
    std::optional<std::string> type;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> timeout;      // seconds
    std::optional<std::uint64_t> gc_interval;  // seconds
    std::vector<std::size_t> unexpected_rows;  // 1-based
    bool operator==(const SetDescription&) const = default;
};

// Reads `nft -T list set inet wicketry NAME` output.
SetDescription parse_set_listing(std::string_view listing);

// True when the set is a tcp sequence set with exactly these parameters.
bool set_matches(const SetDescription& set, std::uint64_t size, std::uint64_t timeout, std::uint64_t gc_interval);

}  // namespace wicketry::nft
