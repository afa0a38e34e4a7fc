// Writing the status document's JSON values, strings escaped.
#include "ctl/json.hpp"

#include <fmt/format.h>

namespace wicketry::ctl::json {

// The document grows by appending to one string, and first_ is all that tells whether the next
// member needs a comma before it. Opening an object or array sets it, so the first member inside
// gets none; closing clears it, so whatever follows in the enclosing container is separated.
// Nesting is not tracked: the caller must close what it opens, in order, and text() is a whole
// document only after the last close. An empty key writes the bare value, as array elements need.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // The unsigned copy keeps bytes from 0x80 up out of the control-character test below:
        // where char is signed they are negative and would compare as less than 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // Other control characters as \u escapes; bytes from 0x80 up
                // pass as they are (the texts written here are UTF-8).
                if (byte < 0x20 || byte == 0x7f)
                    out += fmt::format("\\u{:04x}", byte);
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

void Writer::member(std::string_view key) {
    if (!first_) out_ += ", ";
    first_ = false;
    if (!key.empty()) out_ += quote(key) + ": ";
}

Writer& Writer::begin_object(std::string_view key) {
    member(key);
    out_ += '{';
    first_ = true;
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    first_ = false;
    return *this;
}

Writer& Writer::begin_array(std::string_view key) {
    member(key);
    out_ += '[';
    first_ = true;
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    first_ = false;
    return *this;
}

Writer& Writer::string(std::string_view key, std::string_view value) {
    member(key);
    out_ += quote(value);
    return *this;
}

Writer& Writer::string(std::string_view value) { return string({}, value); }

Writer& Writer::number(std::string_view key, std::uint64_t value) {
    member(key);
    out_ += std::to_string(value);
    return *this;
}

Writer& Writer::number(std::string_view key, std::optional<std::uint64_t> value) {
    if (!value) return null(key);
    return number(key, *value);
}

Writer& Writer::boolean(std::string_view key, bool value) {
    member(key);
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null(std::string_view key) {
    member(key);
    out_ += "null";
    return *this;
}

}  // namespace wicketry::ctl::json
