#pragma once
// Ending the process for a bug.
//
// The rule, for every module of this project: a failure that a caller can act
// on comes back as a value, `std::expected<T, E>` with E the module's own error
// type (docs/hacking.md, Errors, says where a plain sentence is enough), and no
// exception crosses a module boundary. fatal() is for the few
// places where going on would be unsound: a broken invariant, or a library
// that cannot do what correct code relies on. It is never a way to report bad
// input, a missing file or a refused system call.

#include <string_view>

namespace wicketry {

// Writes `message` and a line feed to standard error, then ends the process at
// once with status 1: no destructors, no atexit handlers, no further output.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace wicketry
