// Typing the document's scalars by their text and style.
#include "config/scalar.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/text.hpp"

namespace wicketry::config::yaml {
namespace {

// Decides what type a scalar has, turns decimal text into a number, and words a node for messages
// without printing what could be a key. scalar_type looks at kind, style and tag, and passes only
// plain scalars on to plain_type, which judges the text. describe takes its type word from
// scalar_type and asks may_show whether to give the text or just its length. No state is kept
// between calls.
constexpr std::string_view str_tag = "tag:yaml.org,2002:str";
// Below the 16 bytes under which the checker calls a key guessable.
constexpr std::size_t longest_shown = 15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text fails, unlike with std::all_of; this keeps "", "0x" and a lone "+" from counting as
// integers in is_int.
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
    // The prefix must come first, so `+0x1F` is no integer: once the sign is dropped, `x` is not a
    // digit.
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
    // Compared before the sign is removed, so `-.nan` is not a float while `-.inf` is.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
    s = without_sign(s);
    std::size_t i = 0, digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // Digits on both sides of the point are counted together: `5.` and `.5` pass, a lone `.` does
    // not.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exponent_start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == exponent_start) return false;
    }
    // Leftover text rules a float out: `30s` stops at index 2 of 3.
    return i == s.size();
}

ScalarType plain_type(std::string_view s) {
    if (s == "true" || s == "false") return ScalarType::Bool;
    // Integers must be tried first, because is_float accepts `5` as well.
    if (is_int(s)) return ScalarType::Int;
    if (is_float(s)) return ScalarType::Float;
    return ScalarType::String;
}

bool is_word_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == '.' ||
           c == ' ';
}

// A tag of the core schema (`!!int`) is judged by its last part.
constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

bool may_show_tag(std::string_view tag) {
    // The prefix has 18 bytes, more than longest_shown, so a core tag judged whole could never be
    // shown.
    if (tag.starts_with(core_tag_prefix)) return may_show(tag.substr(core_tag_prefix.size()));
    return tag.starts_with('!') && may_show(tag.substr(1));
}

}  // namespace

bool may_show(std::string_view text) {
    if (text.empty()) return true;
    if (text.size() > longest_shown) return false;
    // `-` is a word character but `+` is not, so a leading `+` is dropped: `+5` may be shown, a
    // lone `+` may not.
    return all_of(text.starts_with('+') ? text.substr(1) : text, is_word_character);
}

ScalarType scalar_type(const Node& node) {
    if (node.kind == NodeKind::Null) return ScalarType::Null;
    if (node.kind != NodeKind::Scalar) return ScalarType::Other;
    switch (node.style) {
        case ScalarStyle::Plain:
            return plain_type(node.value);
        case ScalarStyle::Quoted:
            return ScalarType::String;
        case ScalarStyle::Tagged:
            // The text of a tagged scalar is not examined, so `!!int 5` is Other.
            return node.tag == str_tag ? ScalarType::String : ScalarType::Other;
    }
    return ScalarType::Other;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // std::from_chars alone would read the 30 of `30s` and stop there. Signs and empty text end
    // here too.
    if (!all_of(text, is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 18446744073709551616 is one too large for 64 bits and gives no value instead of a wrapped
    // one.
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
    const std::string_view type = [&] {
        switch (scalar_type(node)) {
            case ScalarType::Bool:
                return "boolean";
            case ScalarType::Int:
                return "integer";
            case ScalarType::Float:
                return "floating point";
            case ScalarType::String:
                return "string";
            case ScalarType::Null:
            case ScalarType::Other:
                break;
        }
        return "";
    }();
    // No type word means a scalar of type Other, so the message speaks of its tag and leaves out
    // its value.
    if (type.empty())
        return may_show_tag(node.tag) ? fmt::format("value tagged `{}`", node.tag)
                                      : fmt::format("value with a tag of {} bytes", node.tag.size());
    if (!may_show(node.value)) return fmt::format("{} of {} bytes", type, node.value.size());
    if (scalar_type(node) == ScalarType::String) return fmt::format("string {}", text::quoted(node.value));
    return fmt::format("{} `{}`", type, node.value);
}

}  // namespace wicketry::config::yaml
