// DaemonError's renderings: display() for people, debug() for the structured form.
#include "base/error.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace wicketry {
namespace {

// Turns the failure held in a DaemonError into text, as a sentence for people or as a structured
// dump. Both renderings visit the variant with one lambda per kind, merged into a single callable
// by Overloaded, whose using-declaration makes the call operators of all its bases take part in
// overload resolution. A kind without a lambda in either visit does not compile, so a new
// alternative needs one in both. Where the cause's text is included, it comes from the cause's own
// display() or debug().
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

// The NulError and Utf8Error sentences name only the command; their source, with the byte
// positions, appears in debug() alone.
std::string DaemonError::display() const {
    return std::visit(
        Overloaded{
            [](const Nftables& e) { return "nftables error: " + e.msg; },
            [](const NulError& e) { return fmt::format("CString construction error for '{}'", e.cmd); },
            [](const Utf8Error& e) { return fmt::format("UTF-8 error when parsing result of '{}'", e.cmd); },
            [](const ConfigIO& e) {
                // A path is a plain byte string that need not be valid UTF-8, hence the conversion
                // before it enters the message.
                return fmt::format("Unable to access config at '{}': {}", text::to_utf8_lossy(e.path),
                                   e.source.display());
            },
            [](const ConfigParse& e) {
                return fmt::format("Unable to parse config at '{}': {}", text::to_utf8_lossy(e.path),
                                   e.source.display());
            },
            [](const ConfigValidation& e) {
                // The report may span several lines: its first entry follows the colon directly,
                // and later top-level entries start lines of their own.
                return fmt::format("Unable to validate config at '{}': {}", text::to_utf8_lossy(e.path),
                                   e.source.display());
            },
            [](const ConfigureLogging& e) { return "Unable to configure logging: " + e.source.display(); },
            [](const InitLogging& e) { return "Unable to init logging: " + e.source.display(); },
            [](const RegisterSignal& e) {
                return fmt::format("Unable to register signal {}: {}", e.signal, e.source.display());
            },
            [](const Caps& e) { return "Unable to drop capabilities: " + e.source.display(); },
        },
        kind_);
}

std::string DaemonError::debug() const {
    using text::quoted;
    // Doubled braces are fmt's escape for literal ones. Signal 15 with errno 22 starts as
    // RegisterSignal { signal: 15, source: Os { code: 22, and the inner part comes from
    // OsError::debug().
    return std::visit(
        Overloaded{
            [](const Nftables& e) { return fmt::format("Nftables {{ msg: {} }}", quoted(e.msg)); },
            [](const NulError& e) {
                return fmt::format("NulError {{ source: {}, cmd: {} }}", e.source.debug(), quoted(e.cmd));
            },
            [](const Utf8Error& e) {
                return fmt::format("Utf8Error {{ source: {}, cmd: {} }}", e.source.debug(), quoted(e.cmd));
            },
            [](const ConfigIO& e) {
                // Here the path goes to quoted() as it is, without the lossy conversion that
                // display() applies first.
                return fmt::format("ConfigIO {{ path: {}, source: {} }}", quoted(e.path), e.source.debug());
            },
            [](const ConfigParse& e) {
                return fmt::format("ConfigParse {{ path: {}, source: {} }}", quoted(e.path), e.source.debug());
            },
            [](const ConfigValidation& e) {
                return fmt::format("ConfigValidation {{ path: {}, source: {} }}", quoted(e.path), e.source.debug());
            },
            [](const ConfigureLogging& e) {
                return fmt::format("ConfigureLogging {{ source: {} }}", e.source.debug());
            },
            [](const InitLogging& e) { return fmt::format("InitLogging {{ source: {} }}", e.source.debug()); },
            [](const RegisterSignal& e) {
                return fmt::format("RegisterSignal {{ signal: {}, source: {} }}", e.signal, e.source.debug());
            },
            [](const Caps& e) { return fmt::format("Caps {{ source: {} }}", e.source.debug()); },
        },
        kind_);
}

}  // namespace wicketry
