// The indentation and unterminated-scalar checks yaml-cpp leaves out, on the file's bytes.
#include "config/layout.hpp"

#include <fmt/format.h>

namespace wicketry::config::yaml {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }

// Past the node's properties (`&anchor`, `!tag`) and the space after them.
std::size_t skip_properties(std::string_view bytes, std::size_t at) {
    while (at < bytes.size() && (bytes[at] == '&' || bytes[at] == '!')) {
        while (at < bytes.size() && !is_blank(bytes[at]) && !is_break(bytes[at])) ++at;
        while (at < bytes.size() && (is_blank(bytes[at]) || is_break(bytes[at]))) ++at;
    }
    return at;
}

// The closing quote of the quoted scalar opened at `open`, or npos. Inside
// double quotes a backslash escapes the next character; inside single quotes
// a doubled quote stands for one.
std::size_t closing_quote(std::string_view bytes, std::size_t open) {
    const char quote = bytes[open];
    for (std::size_t i = open + 1; i < bytes.size(); ++i) {
        if (quote == '"' && bytes[i] == '\\') {
            ++i;
        } else if (bytes[i] == quote) {
            if (quote == '\'' && i + 1 < bytes.size() && bytes[i + 1] == '\'')
                ++i;
            else
                return i;
        }
    }
    return npos;
}

// The bracket or brace that closes the flow collection opened at `open`. A
// quote opens a scalar only where a token starts; elsewhere it belongs to a
// plain scalar (`it's`). The parser has accepted the collection, so it closes.
std::size_t closing_bracket(std::string_view bytes, std::size_t open) {
    std::size_t depth = 0;
    for (std::size_t i = open; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const char before = i == 0 ? '\n' : bytes[i - 1];
        const bool token_start =
            is_blank(before) || is_break(before) || before == '[' || before == '{' || before == ',' || before == ':';
        if ((c == '"' || c == '\'') && token_start) {
            i = closing_quote(bytes, i);
            if (i == npos) return npos;
        } else if (c == '#' && (is_blank(before) || is_break(before))) {
            while (i + 1 < bytes.size() && bytes[i + 1] != '\n') ++i;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if ((c == ']' || c == '}') && --depth == 0) {
            return i;
        }
    }
    return npos;
}

// Every line that starts inside (open, close) and holds more than space or a
// comment must start with min_indent spaces.
std::optional<YamlError> check_continuation_lines(std::string_view bytes, std::size_t open, std::size_t close,
                                                  std::size_t line, std::size_t min_indent) {
    for (std::size_t i = open; i < close; ++i) {
        if (bytes[i] != '\n') continue;
        ++line;
        std::size_t spaces = 0;
        while (i + 1 + spaces < bytes.size() && bytes[i + 1 + spaces] == ' ') ++spaces;
        if (spaces >= min_indent) continue;
        std::size_t first = i + 1 + spaces;
        while (first < bytes.size() && is_blank(bytes[first])) ++first;
        if (first >= bytes.size() || is_break(bytes[first]) || bytes[first] == '#') continue;
        if (bytes[i + 1 + spaces] == '\t') return YamlError{"tab used as indentation", line, spaces + 1};
        return YamlError{fmt::format("value continued on a line indented by less than {} spaces", min_indent), line,
                         spaces + 1};
    }
    return std::nullopt;
}

}  // namespace

std::optional<YamlError> check_layout(std::string_view bytes, const NodeStart& start) {
    const std::size_t open = skip_properties(bytes, start.offset);
    if (open >= bytes.size()) return std::nullopt;
    const char c = bytes[open];
    std::size_t close = npos;
    if (c == '"' || c == '\'') {
        close = closing_quote(bytes, open);
        if (close == npos) {
            std::size_t column = 1;
            for (std::size_t i = open; i > 0 && bytes[i - 1] != '\n'; --i)
                if ((static_cast<unsigned char>(bytes[i - 1]) & 0xC0) != 0x80) ++column;
            std::size_t line = start.line;
            for (std::size_t i = start.offset; i < open; ++i) line += bytes[i] == '\n';
            return YamlError{fmt::format("{}: the {} opened here is never closed", unterminated, c), line, column};
        }
    } else if (c == '[' || c == '{') {
        close = closing_bracket(bytes, open);
        if (close == npos) return std::nullopt;
    } else {
        return std::nullopt;
    }
    std::size_t line = start.line;
    for (std::size_t i = start.offset; i < open; ++i) line += bytes[i] == '\n';
    return check_continuation_lines(bytes, open, close, line, start.min_indent);
}

}  // namespace wicketry::config::yaml
