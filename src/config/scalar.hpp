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

// Whether `text` (a scalar, a tag or a field name) may appear in a message.
// Messages go to the log and the checker's output, and a key pasted into the
// wrong place must not be printed there: only a short plain word is shown,
// fewer bytes than the shortest key the checker accepts without a warning and
// made of ASCII letters, digits, `_`, `-`, `.` and spaces (a sign may lead).
// Typos (`yes`, `30s`, `ssh`, `Period`) stay readable; anything else could be
// a key.
bool may_show(std::string_view text);

// How a node is named in type errors: `null`, `boolean `true``, `integer `5``,
// `string "x"`, `sequence`, `map`, …; a scalar that may not be shown by its
// type and length alone (`string of 44 bytes`, `integer of 25 bytes`).
std::string describe(const Node& node);

}  // namespace wicketry::config::yaml
