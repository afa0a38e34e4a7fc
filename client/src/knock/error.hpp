#pragma once
// KnockError: what a failing step of the client returns. It carries the exit
// status the command ends with, so that the one place that prints it (the
// command runner) needs no table of its own.
//
// The rule: whatever can fail returns `std::expected<T, KnockError>` (Outcome<T>),
// but for the few parsers whose failure is only a sentence to show
// (docs/hacking.md, Errors); only a broken invariant ends the process, through
// wicketry::fatal.

#include <expected>
#include <string>

#include "sys/error_text.hpp"

namespace wicketry::knock {

// Exit statuses of wicketry-knock; README.md lists them for users.
enum class ExitStatus : int {
    ok = 0,
    failure = 1,       // bad key, name resolution, connect or relay failure
    usage = 2,         // bad command line
    no_privilege = 3,  // cannot choose the initial sequence number (no CAP_NET_ADMIN)
};

struct KnockError {
    ExitStatus status;
    std::string message;
};

template <class T = void>
using Outcome = std::expected<T, KnockError>;

inline std::unexpected<KnockError> fail(ExitStatus status, std::string message) {
    return std::unexpected(KnockError{status, std::move(message)});
}

// strerror text for an errno value (thread-safe variant).
inline std::string os_error_text(int errnum) { return sys::error_text(errnum); }

}  // namespace wicketry::knock
