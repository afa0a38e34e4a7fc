// Building the node tree of one YAML document from yaml-cpp's parser events.
#include "config/document.hpp"

#include <istream>
#include <optional>
#include <streambuf>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/text.hpp"
#include "config/layout.hpp"

namespace wicketry::config::yaml {
namespace {

constexpr std::string_view no_document = "EOF while parsing a value";
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
constexpr std::string_view several_documents =
    "deserializing from YAML containing more than one document is not supported";

YamlError error_at(std::string message, const YAML::Mark& mark) {
    if (mark.is_null()) return YamlError{std::move(message), std::nullopt, std::nullopt};
    return YamlError{std::move(message), static_cast<std::size_t>(mark.line) + 1,
                     static_cast<std::size_t>(mark.column) + 1};
}

// 1-based line and column (in characters) of byte `offset`, for errors found
// before yaml-cpp sees the text. The bytes before `offset` are valid UTF-8.
YamlError error_at_offset(std::string message, std::string_view bytes, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b == '\n') {
            ++line;
            column = 1;
        } else if ((b & 0xC0) != 0x80) {
            ++column;
        }
    }
    return YamlError{std::move(message), line, column};
}

// YAML admits only printable characters: tab, line feed, carriage return,
// U+0020..U+007E, U+0085 and U+00A0 upwards, except U+FFFE and U+FFFF.
// Rejecting the rest here also keeps yaml-cpp's guessing of UTF-16/32 from
// zero bytes out of play. Expects valid UTF-8.
std::optional<YamlError> check_characters(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        std::optional<unsigned> bad;
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
            bad = b;
        } else if (b == 0xC2 && i + 1 < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + 1]);
            if (next < 0xA0 && next != 0x85) bad = next;
        } else if (b == 0xEF && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) == 0xBF) {
            const auto last = static_cast<unsigned char>(bytes[i + 2]);
            if (last == 0xBE || last == 0xBF) bad = 0xFFC0u | (last & 0x3Fu);
        }
        if (bad) return error_at_offset(fmt::format("character U+{:04X} is not allowed in YAML", *bad), bytes, i);
    }
    return std::nullopt;
}

// Lets yaml-cpp read the caller's bytes in place.
class ViewBuffer final : public std::streambuf {
public:
    explicit ViewBuffer(std::string_view bytes) {
        // std::streambuf wants mutable pointers; a get area is never written.
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }
};

Node node_of(NodeKind kind) {
    Node node;
    node.kind = kind;
    return node;
}

// Thrown from the event handlers to stop yaml-cpp at once; it unwinds through
// the parser, which is why the depth check sits here: yaml-cpp recurses once per
// nesting level and reports each level before it descends.
struct Refusal {
    std::string message;
    YAML::Mark mark;
};

class TreeBuilder final : public YAML::EventHandler {
public:
    // `offset` is where the parser's positions start in the bytes (past a byte order mark).
    TreeBuilder(Document& document, std::size_t offset) : document_(document), offset_(offset) {}

    // Quoted scalars and outermost flow collections, for check_layout.
    const std::vector<NodeStart>& layout_checks() const { return layout_checks_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(node_of(NodeKind::Null), mark, anchor); }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        if (anchor >= anchors_.size() || !anchors_[anchor]) throw Refusal{"unknown anchor", mark};
        attach(*anchors_[anchor]);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        Node node = node_of(NodeKind::Scalar);
        node.value = value;
        if (tag == "!") {
            node.style = ScalarStyle::Quoted;
        } else if (tag != "?") {
            node.style = ScalarStyle::Tagged;
            node.tag = tag;
        }
        if (tag != "?") note_layout(mark);
        add(std::move(node), mark, anchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value style) override {
        open(NodeKind::Sequence, mark, anchor, style);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value style) override {
        open(NodeKind::Mapping, mark, anchor, style);
    }
    void OnMapEnd() override { close(); }

private:
    NodeId add(Node node, const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (document_.nodes.size() >= max_nodes)
            throw Refusal{fmt::format("the document holds more than {} nodes", max_nodes), mark};
        node.line = static_cast<std::uint32_t>(mark.line + 1);
        node.column = static_cast<std::uint32_t>(mark.column + 1);
        const auto id = static_cast<NodeId>(document_.nodes.size());
        document_.nodes.push_back(std::move(node));
        if (anchor != YAML::NullAnchor) {
            if (anchor >= anchors_.size()) anchors_.resize(anchor + 1);
            anchors_[anchor] = id;
        }
        attach(id);
        return id;
    }

    void open(NodeKind kind, const YAML::Mark& mark, YAML::anchor_t anchor, YAML::EmitterStyle::value style) {
        if (open_.size() >= max_depth)
            throw Refusal{fmt::format("nesting deeper than {} levels is not supported", max_depth), mark};
        const bool flow = style == YAML::EmitterStyle::Flow;
        if (flow) note_layout(mark);
        const bool in_flow = flow || (!styles_.empty() && styles_.back().in_flow);
        styles_.push_back({in_flow, static_cast<std::size_t>(mark.column) + 1});
        open_.push_back(add(node_of(kind), mark, anchor));
    }

    void close() {
        open_.pop_back();
        styles_.pop_back();
    }

    // A node written in flow style inside block style: its lines must be
    // indented past the block collection that holds it (past column 0 at
    // the top). Nodes inside a flow collection are covered by the outermost.
    void note_layout(const YAML::Mark& mark) {
        if (!styles_.empty() && styles_.back().in_flow) return;
        layout_checks_.push_back({offset_ + static_cast<std::size_t>(mark.pos), static_cast<std::size_t>(mark.line) + 1,
                                  styles_.empty() ? 0 : styles_.back().child_indent});
    }

    void attach(NodeId id) {
        if (open_.empty())
            document_.root = id;
        else
            document_.nodes[open_.back()].children.push_back(id);
    }

    struct Style {
        bool in_flow;              // the container or one around it is a flow collection
        std::size_t child_indent;  // for a block collection: one past its column
    };

    Document& document_;
    std::size_t offset_;
    std::vector<NodeId> open_;   // containers not yet closed, innermost last
    std::vector<Style> styles_;  // the same containers' layouts
    std::vector<NodeStart> layout_checks_;
    std::vector<std::optional<NodeId>> anchors_;  // by yaml-cpp's anchor number
};

// Stops at the start of a second document: its content does not matter.
class SecondDocument final : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark& mark) override { throw Refusal{std::string(several_documents), mark}; }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

std::expected<Document, YamlError> parse_document(std::string_view bytes) {
    if (const auto bad = text::check_utf8(bytes))
        return std::unexpected(error_at_offset(bad->display(), bytes, bad->valid_up_to));
    if (auto bad = check_characters(bytes)) return std::unexpected(std::move(*bad));

    Document document;
    try {
        ViewBuffer buffer(bytes);
        std::istream stream(&buffer);
        YAML::Parser parser(stream);
        TreeBuilder builder(document, bytes.starts_with(utf8_bom) ? utf8_bom.size() : 0);
        if (!parser.HandleNextDocument(builder) || document.nodes.empty())
            return std::unexpected(YamlError{std::string(no_document), std::nullopt, std::nullopt});
        for (const auto& start : builder.layout_checks())
            if (auto bad = check_layout(bytes, start)) return std::unexpected(std::move(*bad));
        SecondDocument second;
        parser.HandleNextDocument(second);
    } catch (const Refusal& refusal) {
        return std::unexpected(error_at(refusal.message, refusal.mark));
    } catch (const YAML::Exception& e) {
        // yaml-cpp notices a quote left open only when the file lacks its last
        // line break, and then points at the end: with the break, the quote's
        // own position is found.
        if (e.msg == YAML::ErrorMsg::EOF_IN_SCALAR && !bytes.ends_with('\n')) {
            auto completed = parse_document(std::string(bytes) + '\n');
            if (!completed && completed.error().message.starts_with(unterminated))
                return std::unexpected(std::move(completed.error()));
        }
        return std::unexpected(error_at(e.msg, e.mark));
    } catch (const std::exception& e) {
        return std::unexpected(YamlError{e.what(), std::nullopt, std::nullopt});
    }
    return document;
}

}  // namespace wicketry::config::yaml
