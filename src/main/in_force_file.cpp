// Publishing and withdrawing the files beside the lock.
#include "main/in_force_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "sys/replace_file.hpp"

namespace wicketry {
namespace {

// Puts a text at a path by replacing the file, or removes that file, and hands a failure back as a
// message naming the step, the path and the system error.
std::unexpected<std::string> failed(std::string_view step, const std::string& path) {
    return std::unexpected(fmt::format("cannot {} '{}': {}", step, path, OsError::last().display()));
}

}  // namespace

std::expected<void, std::string> publish_in_force(const std::string& path, const std::string& text) {
    auto replaced = sys::replace_file(AT_FDCWD, {}, path, text);
    // The error carries its own error number, so this message does not depend on errno.
    if (!replaced)
        return std::unexpected(fmt::format("cannot {} '{}': {}", sys::step_verb(replaced.error().step),
                                           replaced.error().path, OsError{replaced.error().error}.display()));
    return {};
}

std::expected<void, std::string> withdraw_in_force(const std::string& path) {
    // ENOENT counts as done, so withdrawing twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove", path);
    return {};
}

}  // namespace wicketry
