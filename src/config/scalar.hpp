#pragma once
// What a scalar of the document is: plain scalars get their type from their
// text (YAML 1.2 core schema, booleans only as `true` and `false`); quoted,
// block and `!!str` scalars are strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/document.hpp"

namespace wicketry::config::yaml {

enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String, Other };

// Null for null nodes; Other for scalars with a tag of their own application
// and for collections.
ScalarType scalar_type(const Node& node);

// The value of an unsigned decimal integer written only with digits; none on
// any other text or when it does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

// How a node is named in type errors: `null`, `boolean `true``, `integer `5``,
// `string "x"`, `sequence`, `map`, …
std::string describe(const Node& node);

}  // namespace wicketry::config::yaml
