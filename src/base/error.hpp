#pragma once
// DaemonError: the error of the daemon's operations (`Result<T>` below). The
// failing operation never logs it; the caller that decides renders it once.
//
// The rule: whatever can fail returns its failure as a value, and no exception
// crosses a module boundary. The shapes in use (docs/hacking.md, Errors):
// - Result<T> for the daemon's operations, nftables and ctl included;
// - std::expected<T, E> with E a module's own type inside that module:
//   YamlError, ValidationReport and OsError in config, CapsError and
//   SpentCodesFileError in main, ReaderError in knocklog;
// - outcomes that list per-port or per-code failures of bulk operations
//   (SetUpOutcome, PassOutcome, Withdrawn, CleanUp);
// - a plain errno value (sys::read_up_to) or exit status (parse_command_line);
// - in the client, Outcome<T> with KnockError (client/src/knock/error.hpp)
//   and an ExitStatus from its command line;
// - std::expected<T, std::string>, a sentence to show, where no caller acts on
//   the kind of failure: only the functions docs/hacking.md lists.
// The sources in error_sources.hpp stay in base because DaemonError holds them.
// Only where going on would be unsound (a broken invariant) does code end the
// process, through wicketry::fatal (<wicketry/fatal.hpp>), never with exit()
// or abort() of its own.

#include <expected>
#include <string>
#include <variant>

#include "base/error_sources.hpp"

namespace wicketry {

class DaemonError {
public:
    struct Nftables {
        std::string msg;
        bool operator==(const Nftables&) const = default;
    };
    struct NulError {
        NulByteError source;
        std::string cmd;
        bool operator==(const NulError&) const = default;
    };
    struct Utf8Error {
        Utf8DecodeError source;
        std::string cmd;
        bool operator==(const Utf8Error&) const = default;
    };
    struct ConfigIO {
        std::string path;
        OsError source;
        bool operator==(const ConfigIO&) const = default;
    };
    struct ConfigParse {
        std::string path;
        YamlError source;
        bool operator==(const ConfigParse&) const = default;
    };
    struct ConfigValidation {
        std::string path;
        ValidationReport source;
        bool operator==(const ConfigValidation&) const = default;
    };
    struct ConfigureLogging {
        LoggingConfigErrors source;
        bool operator==(const ConfigureLogging&) const = default;
    };
    struct InitLogging {
        LoggerAlreadyInstalled source;
        bool operator==(const InitLogging&) const = default;
    };
    struct RegisterSignal {
        int signal;
        OsError source;
        bool operator==(const RegisterSignal&) const = default;
    };
    struct Caps {
        CapsError source;
        bool operator==(const Caps&) const = default;
    };

    using Kind = std::variant<Nftables, NulError, Utf8Error, ConfigIO, ConfigParse, ConfigValidation, ConfigureLogging,
                              InitLogging, RegisterSignal, Caps>;

    template <class K>
    requires std::is_constructible_v<Kind, K&&> DaemonError(K&& kind)
        : kind_(std::forward<K>(kind)) {}  // NOLINT: implicit on purpose

    const Kind& kind() const { return kind_; }
    template <class K>
    bool is() const {
        return std::holds_alternative<K>(kind_);
    }
    template <class K>
    const K* as() const {
        return std::get_if<K>(&kind_);
    }

    // For people: "nftables error: …", "Unable to parse config at '…': …", …
    std::string display() const;
    // Kind name and every field: Nftables { msg: "Unspecified error" }
    std::string debug() const;

    bool operator==(const DaemonError&) const = default;

private:
    Kind kind_;
};

template <class T = void>
using Result = std::expected<T, DaemonError>;

// Shorthand for returning a failure: return fail(DaemonError::Nftables{"…"});
inline std::unexpected<DaemonError> fail(DaemonError error) { return std::unexpected(std::move(error)); }

}  // namespace wicketry
