#pragma once
// Pure helpers for nft's listing text: rows and numbers. No I/O, no logging;
// the readers of whole listings (table_listing.hpp, knock_log.hpp) build on them.

#include <charconv>
#include <concepts>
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

}  // namespace wicketry::nft
