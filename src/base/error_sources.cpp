// The display and debug renderings of the causes a DaemonError carries.
#include "base/error_sources.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "sys/error_text.hpp"

namespace wicketry {

// Renders the causes of daemon errors as text and collects validation failures into a tree. A
// report maps keys to entries, and an entry holds its own field errors, nested reports and reports
// by position, so rendering recurses between the two types while it builds a dotted path or a
// nested dump. The add_ methods share one find-or-append lookup, which keeps a single entry for a
// key in order of first use. OsError::last() reads errno, so it must run before any other call
// that could change it.
OsError OsError::last() { return OsError{errno}; }

std::string OsError::message() const { return sys::error_text(code); }

std::string OsError::display() const { return fmt::format("{} (os error {})", message(), code); }

std::string OsError::debug() const {
    return fmt::format("Os {{ code: {}, message: {} }}", code, text::quoted(message()));
}

std::string NulByteError::display() const {
    return fmt::format("nul byte found in provided data at position: {}", position);
}

std::string NulByteError::debug() const {
    return fmt::format("NulByteError {{ position: {}, bytes: {} }}", position, text::quoted(bytes));
}

std::string Utf8DecodeError::display() const {
    // With error_len set, the bytes at valid_up_to can't be valid; without it, the input ended
    // inside a sequence. For valid_up_to 5, an error_len of 1 gives "invalid utf-8 sequence of 1
    // bytes from index 5".
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string Utf8DecodeError::debug() const {
    return fmt::format("Utf8DecodeError {{ valid_up_to: {}, error_len: {} }}", valid_up_to,
                       error_len ? std::to_string(*error_len) : std::string("none"));
}

std::string YamlError::display() const {
    // The position is shown only when both parts are known; a line without a column is dropped
    // here but still appears in debug().
    if (line && column) return fmt::format("{} at line {} column {}", message, *line, *column);
    return message;
}

std::string YamlError::debug() const {
    const auto opt = [](const std::optional<std::size_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
    return fmt::format("YamlError {{ message: {}, line: {}, column: {} }}", text::quoted(message), opt(line),
                       opt(column));
}

namespace {

std::string param_value(const FieldError::Value& value) {
    struct Visitor {
        // One fixed decimal keeps a floating-point limit distinct from an integer: 1.0 prints as
        // "1.0", while the integer 1 prints as "1".
        std::string operator()(double v) const { return fmt::format("{:.1f}", v); }
        std::string operator()(std::uint64_t v) const { return std::to_string(v); }
        std::string operator()(const std::vector<std::uint16_t>& v) const {
            return fmt::format("[{}]", fmt::join(v, ", "));
        }
    };
    return std::visit(Visitor{}, value);
}

// Declared ahead because render_entry() and render_entries() call each other.
void render_entries(const ValidationReport& report, const std::string& prefix, bool top, std::string& out);

void render_entry(const ValidationEntry& entry, const std::string& path, std::string& out) {
    // An entry without errors of its own prints nothing for itself; its key then shows up only
    // inside the paths of its children.
    if (!entry.fields.empty()) {
        out += path + ": ";
        for (std::size_t i = 0; i < entry.fields.size(); ++i) {
            if (i != 0) out += ", ";
            out += entry.fields[i].display();
        }
    }
    for (const auto& nested : entry.nested) render_entries(nested, path, false, out);
    // The index becomes part of the path: key "a", index 2 and an inner key "b" give "a[2].b: "
    // before the inner errors.
    for (const auto& [index, nested] : entry.positions)
        render_entries(nested, fmt::format("{}[{}]", path, index), false, out);
}

// Top-level entries stand on lines of their own; nested ones follow each other directly.
void render_entries(const ValidationReport& report, const std::string& prefix, bool top, std::string& out) {
    bool first = true;
    for (const auto& [key, entry] : report.entries) {
        // The line feed goes before every top-level entry but the first, so the text has none at
        // its end.
        if (top && !first) out += '\n';
        first = false;
        render_entry(entry, prefix.empty() ? key : prefix + "." + key, out);
    }
}

std::string debug_entries(const ValidationReport& report);

std::string debug_entry(const ValidationEntry& entry) {
    // Field errors, nested reports and indexed reports share one flat list, in that order; only
    // the indexed ones carry a label, such as "2: ".
    std::vector<std::string> parts;
    for (const auto& field : entry.fields) {
        std::vector<std::string> params;
        for (const auto& [name, value] : field.params) params.push_back(name + ": " + param_value(value));
        // The triple braces are an escaped brace around a placeholder: code "range" with min 1.0
        // ends in params: {min: 1.0} }.
        parts.push_back(fmt::format("FieldError {{ code: {}, params: {{{}}} }}", text::quoted(field.code),
                                    fmt::join(params, ", ")));
    }
    for (const auto& nested : entry.nested) parts.push_back(debug_entries(nested));
    for (const auto& [index, nested] : entry.positions)
        parts.push_back(fmt::format("{}: {}", index, debug_entries(nested)));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

std::string debug_entries(const ValidationReport& report) {
    std::vector<std::string> parts;
    for (const auto& [key, entry] : report.entries)
        parts.push_back(fmt::format("{}: {}", text::quoted(key), debug_entry(entry)));
    return fmt::format("ValidationReport {{ {} }}", fmt::join(parts, ", "));
}

}  // namespace

std::string FieldError::display() const {
    std::vector<std::string> rendered;
    for (const auto& [name, value] : params) rendered.push_back(name + ": " + param_value(value));
    // The same escape inside brackets: code "range" with min 1.0 gives "Validation error: range
    // [{min: 1.0}]".
    return fmt::format("Validation error: {} [{{{}}}]", code, fmt::join(rendered, ", "));
}

bool ValidationEntry::operator==(const ValidationEntry& other) const {
    return fields == other.fields && nested == other.nested && positions == other.positions;
}

// The comparison follows insertion order, so reports with the same errors added under keys in a
// different order are unequal.
bool ValidationReport::operator==(const ValidationReport& other) const { return entries == other.entries; }

namespace {
// The returned reference lasts only until the next entry is appended to the report, so callers use
// it at once and don't keep it.
ValidationEntry& entry_for(ValidationReport& report, const std::string& key) {
    for (auto& [existing, entry] : report.entries)
        if (existing == key) return entry;
    return report.entries.emplace_back(key, ValidationEntry{}).second;
}
}  // namespace

void ValidationReport::add_field_error(const std::string& key, FieldError error) {
    entry_for(*this, key).fields.push_back(std::move(error));
}

// An empty report is stored as well: it still creates the entry for the key, though display() has
// no error text to show for it.
void ValidationReport::add_nested(const std::string& key, ValidationReport report) {
    entry_for(*this, key).nested.push_back(std::move(report));
}

// The index is a label and is not checked for duplicates; adding the same one twice keeps both
// reports.
void ValidationReport::add_position(const std::string& key, std::size_t index, ValidationReport report) {
    entry_for(*this, key).positions.emplace_back(index, std::move(report));
}

std::string ValidationReport::display() const {
    std::string out;
    // The empty prefix makes top-level keys start their paths without a dot; a report with no
    // entries yields an empty string.
    render_entries(*this, "", true, out);
    return out;
}

std::string ValidationReport::debug() const { return debug_entries(*this); }

std::string LoggingConfigErrors::display() const { return fmt::format("{}", fmt::join(errors, "; ")); }

std::string LoggingConfigErrors::debug() const {
    std::vector<std::string> quoted;
    // Quoting each message before joining keeps a comma inside one from looking like the start of
    // the next.
    for (const auto& e : errors) quoted.push_back(text::quoted(e));
    return fmt::format("LoggingConfigErrors {{ errors: [{}] }}", fmt::join(quoted, ", "));
}

std::string LoggerAlreadyInstalled::display() const { return "a logger has already been installed"; }

std::string LoggerAlreadyInstalled::debug() const { return "LoggerAlreadyInstalled"; }

std::string CapsError::display() const { return message; }

std::string CapsError::debug() const { return fmt::format("CapsError({})", text::quoted(message)); }

}  // namespace wicketry
