#pragma once
// Fields the reader does not know. They are ignored, so that files written for
// a newer version keep loading, but named, because a misspelt field silently
// means its default.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wicketry::config {

struct UnknownField {
    std::string section;  // "ports.22", "global", or empty at the top
    std::string name;
    std::size_t line;  // 1-based
    std::size_t column;
    std::optional<std::string> meant;  // the known field it is probably a misspelling of

    // "unknown field `tolernace` in ports.22 at line 5 column 5 is ignored; did you mean `tolerance`?";
    // a name that could be a key (yaml::may_show) and is close to no field is given by its length.
    std::string display() const;
    bool operator==(const UnknownField&) const = default;
};

// The name in `known` that `name` is a likely misspelling of: at most two
// single-character edits (a swap of neighbours counts as one) and fewer than
// half the name's characters; none when nothing is that close.
std::optional<std::string> closest_field(std::string_view name, std::span<const std::string_view> known);

}  // namespace wicketry::config
