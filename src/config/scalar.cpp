#include "config/scalar.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace wicketry::config::yaml {
namespace {

constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
constexpr std::size_t shown_length = 64;  // of a scalar quoted in an error

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!pred(c)) return false;
    return true;
}

std::string_view without_sign(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return s;
}

bool is_int(std::string_view s) {
    if (s.starts_with("0x"))
        return all_of(s.substr(2),
                      [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    if (s.starts_with("0o")) return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
    return all_of(without_sign(s), is_digit);
}

// [-+]? ( . digits | digits ( . digits* )? ) ( [eE] [-+]? digits )?, or the
// infinities and not-a-number.
bool is_float(std::string_view s) {
    for (const std::string_view special : {".inf", ".Inf", ".INF"})
        if (without_sign(s) == special) return true;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    s = without_sign(s);
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == exponent_start) return false;
    }
    return i == s.size();
}

ScalarType plain_type(std::string_view s) {
    if (s == "true" || s == "false") return ScalarType::Bool;
    if (is_int(s)) return ScalarType::Int;
    if (is_float(s)) return ScalarType::Float;
    return ScalarType::String;
}

// At most shown_length bytes, cut on a character boundary.
std::string shortened(std::string_view s) {
    if (s.size() <= shown_length) return std::string(s);
    std::size_t cut = shown_length;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + "…";
}

}  // namespace

ScalarType scalar_type(const Node& node) {
    if (node.kind == NodeKind::Null) return ScalarType::Null;
    if (node.kind != NodeKind::Scalar) return ScalarType::Other;
    switch (node.style) {
        case ScalarStyle::Plain:
            return plain_type(node.value);
        case ScalarStyle::Quoted:
            return ScalarType::String;
        case ScalarStyle::Tagged:
            return node.tag == str_tag ? ScalarType::String : ScalarType::Other;
    }
    return ScalarType::Other;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (!all_of(text, is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case NodeKind::Null:
            return "null";
        case NodeKind::Sequence:
            return "sequence";
        case NodeKind::Mapping:
            return "map";
        case NodeKind::Scalar:
            break;
    }
    const std::string shown = shortened(node.value);
    switch (scalar_type(node)) {
        case ScalarType::Bool:
            return fmt::format("boolean `{}`", shown);
        case ScalarType::Int:
            return fmt::format("integer `{}`", shown);
        case ScalarType::Float:
            return fmt::format("floating point `{}`", shown);
        case ScalarType::String:
            return fmt::format("string {}", text::quoted(shown));
        case ScalarType::Null:
        case ScalarType::Other:
            break;
    }
    return fmt::format("value tagged `{}`", shortened(node.tag));
}

}  // namespace wicketry::config::yaml
