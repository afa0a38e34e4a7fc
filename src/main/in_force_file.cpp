#include "main/in_force_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "sys/unique_fd.hpp"
#include "sys/write.hpp"

namespace wicketry {
namespace {

std::unexpected<std::string> failed(std::string_view step, const std::string& path) {
    return std::unexpected(fmt::format("cannot {} '{}': {}", step, path, OsError::last().display()));
}

}  // namespace

std::expected<void, std::string> publish_in_force(const std::string& path, const std::string& text) {
    const auto temporary = path + ".new";
    sys::UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!file) return failed("create", temporary);
    // An existing temporary file keeps its mode through O_CREAT.
    const bool written = ::fchmod(file.get(), 0600) == 0 && sys::write_all(file.get(), text);
    auto outcome = written ? std::expected<void, std::string>() : failed("write", temporary);
    if (!file.close() && outcome) outcome = failed("close", temporary);
    // The lock folder is a runtime folder: no fsync, a reader after a crash
    // finds no daemon anyway.
    if (outcome && ::rename(temporary.c_str(), path.c_str()) != 0) outcome = failed("replace", path);
    if (!outcome) ::unlink(temporary.c_str());
    return outcome;
}

std::expected<void, std::string> withdraw_in_force(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed("remove", path);
    return {};
}

}  // namespace wicketry
