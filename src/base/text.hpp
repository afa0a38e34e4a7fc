#pragma once
// Byte-level text helpers: UTF-8 checks and quoting for the error renderings
// and nft's output, and the numbers of the line-based files the daemon reads.

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error_sources.hpp"

namespace wicketry::text {

// None when `bytes` is valid UTF-8, else where and how it fails.
std::optional<Utf8DecodeError> check_utf8(std::string_view bytes);

// Each invalid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The text in double quotes with quote, backslash and non-printable characters
// escaped (\n, \t, \r, \0, \u{hex}); invalid UTF-8 bytes become \x{hex}.
std::string quoted(std::string_view bytes);

// Reads the decimal number at the start of `line` and moves past it; false,
// with `line` untouched, when none is there or it does not fit `T`.
template <class T>
bool consume_number(std::string_view& line, T& value) {
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end == line.data()) return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
}

}  // namespace wicketry::text
