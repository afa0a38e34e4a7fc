#pragma once
// One YAML document as a tree of nodes, read from bytes through yaml-cpp's event
// parser. Aliases are not copied: an alias is the anchored node's id appearing
// again, so the tree may share nodes (and, with an alias to an enclosing
// node, loop); readers walk it by the shape they expect, never blindly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_sources.hpp"

namespace wicketry::config::yaml {

using NodeId = std::uint32_t;

enum class NodeKind : std::uint8_t { Null, Scalar, Sequence, Mapping };

// How a scalar was written: plain (its type follows from its text), quoted or
// block (always a string), or with an explicit tag (kept in `tag`).
enum class ScalarStyle : std::uint8_t { Plain, Quoted, Tagged };

struct Node {
    NodeKind kind = NodeKind::Null;
    ScalarStyle style = ScalarStyle::Plain;
    std::uint32_t line = 0;        // 1-based
    std::uint32_t column = 0;      // 1-based
    std::string value;             // scalars: the text; tagged scalars: the tag is in `tag`
    std::string tag;               // only for ScalarStyle::Tagged
    std::vector<NodeId> children;  // sequence items; mapping keys and values alternating
};

struct Document {
    std::vector<Node> nodes;
    NodeId root = 0;
};

// Limits that keep hostile input from exhausting the stack or memory.
inline constexpr std::size_t max_depth = 64;
inline constexpr std::size_t max_nodes = std::size_t{1} << 20;

// The single document in `bytes`, or the reader's error: bytes that are not
// UTF-8 or hold characters YAML forbids, syntax errors, no document at all,
// more than one document, nesting deeper than max_depth, more than max_nodes
// nodes.
std::expected<Document, YamlError> parse_document(std::string_view bytes);

}  // namespace wicketry::config::yaml
