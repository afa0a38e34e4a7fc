#pragma once
// Just enough JSON writing for the status document: objects, arrays,
// strings, unsigned numbers, booleans and null, with strings escaped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wicketry::ctl::json {

// The string as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// Builds one object or array: members are added in order, commas included.
class Writer {
public:
    Writer& begin_object(std::string_view key = {});
    Writer& end_object();
    Writer& begin_array(std::string_view key = {});
    Writer& end_array();

    Writer& string(std::string_view key, std::string_view value);
    Writer& number(std::string_view key, std::uint64_t value);
    Writer& number(std::string_view key, std::optional<std::uint64_t> value);  // null when absent
    Writer& boolean(std::string_view key, bool value);
    Writer& null(std::string_view key);
    // An array element (no key).
    Writer& string(std::string_view value);

    const std::string& text() const { return out_; }

private:
    void member(std::string_view key);

    std::string out_;
    bool first_ = true;
};

}  // namespace wicketry::ctl::json
