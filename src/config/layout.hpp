#pragma once
// What yaml-cpp lets through although YAML 1.2 refuses it: a quoted scalar
// that runs to the end of the file, and lines inside a quoted scalar or a flow
// collection that are not indented past the block that holds them (tabs
// included, which are never indentation). The parser reports where such a
// node starts; these checks read the bytes from there.

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error_sources.hpp"

namespace wicketry::config::yaml {

// How the message about a quote left open begins.
inline constexpr std::string_view unterminated = "unterminated quoted scalar";

// A quoted scalar or an outermost flow collection, as the parser saw it.
struct NodeStart {
    std::size_t offset;      // byte of its first character (an anchor or tag, if it has one)
    std::size_t line;        // 1-based
    std::size_t min_indent;  // spaces each of its continuation lines needs
};

// None when the node is closed and its continuation lines are indented
// enough; else the error at the opening quote or the offending line. Nodes
// that are neither quoted nor flow collections (plain, block, null) pass.
std::optional<YamlError> check_layout(std::string_view bytes, const NodeStart& start);

}  // namespace wicketry::config::yaml
