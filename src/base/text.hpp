#pragma once
// Byte-level text helpers shared by the error renderings and the nft runner.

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

}  // namespace wicketry::text
