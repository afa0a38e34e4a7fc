#pragma once
// The lower-level causes that a DaemonError carries as its `source`, each with a
// display form for people and a structured debug form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wicketry {

// An errno value, rendered as the system's message followed by " (os error N)".
struct OsError {
    int code = 0;

    static OsError last();  // from errno
    std::string message() const;
    std::string display() const;
    std::string debug() const;
    bool operator==(const OsError&) const = default;
};

// A text that holds a zero byte and so cannot become a C string.
struct NulByteError {
    std::size_t position = 0;  // of the first zero byte
    std::string bytes;

    std::string display() const;
    std::string debug() const;
    bool operator==(const NulByteError&) const = default;
};

// Bytes that are not valid UTF-8.
struct Utf8DecodeError {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> error_len;  // none: the input ended inside a sequence

    std::string display() const;
    std::string debug() const;
    bool operator==(const Utf8DecodeError&) const = default;
};

// The YAML reader's message, with its 1-based position where the reader knows it.
struct YamlError {
    std::string message;
    std::optional<std::size_t> line;
    std::optional<std::size_t> column;
    // Advice the checker prints after the error; the error's own texts leave it out.
    std::optional<std::string> note = std::nullopt;

    std::string display() const;
    std::string debug() const;
    bool operator==(const YamlError&) const = default;
};

// One failed check of a configuration field.
struct FieldError {
    using Value = std::variant<double, std::uint64_t, std::vector<std::uint16_t>>;
    std::string code;
    std::vector<std::pair<std::string, Value>> params;

    std::string display() const;  // Validation error: {code} [{params}]
    bool operator==(const FieldError&) const = default;
};

struct ValidationReport;

// What one key of a validation report holds: field errors, a nested section
// report, or the reports of positions in a list of sections.
struct ValidationEntry {
    std::vector<FieldError> fields;
    std::vector<ValidationReport> nested;                             // one report when the entry is a section
    std::vector<std::pair<std::size_t, ValidationReport>> positions;  // ascending

    bool operator==(const ValidationEntry&) const;
};

struct ValidationReport {
    std::vector<std::pair<std::string, ValidationEntry>> entries;

    bool empty() const { return entries.empty(); }
    void add_field_error(const std::string& key, FieldError error);
    void add_nested(const std::string& key, ValidationReport report);
    void add_position(const std::string& key, std::size_t index, ValidationReport report);

    std::string display() const;
    std::string debug() const;
    bool operator==(const ValidationReport&) const;
};

// The logging framework's configuration errors.
struct LoggingConfigErrors {
    std::vector<std::string> errors;

    std::string display() const;
    std::string debug() const;
    bool operator==(const LoggingConfigErrors&) const = default;
};

// A process-wide logger was already installed.
struct LoggerAlreadyInstalled {
    std::string display() const;
    std::string debug() const;
    bool operator==(const LoggerAlreadyInstalled&) const = default;
};

// The capability handling's error: one message text.
struct CapsError {
    std::string message;

    std::string display() const;
    std::string debug() const;
    bool operator==(const CapsError&) const = default;
};

}  // namespace wicketry
