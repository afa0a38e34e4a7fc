// Taking the flock of a network namespace's lock file, and letting it go with the file.
#include "main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "base/instance_paths.hpp"
#include "sys/private_folder.hpp"

namespace wicketry {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
    // Removed while still locked: nobody can take a lock on it in between.
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

std::variant<std::string, LockUnavailable> lock_path(const std::string& directory) {
    auto path = lock_file_path(directory);
    if (!path) return LockUnavailable{std::move(path.error())};
    return std::move(*path);
}

LockOutcome LockOutcome::take(const std::string& directory) {
    auto path = lock_path(directory);
    if (auto* unavailable = std::get_if<LockUnavailable>(&path)) return {std::move(*unavailable)};
    return take_file(directory, std::get<std::string>(path));
}

LockOutcome LockOutcome::take_file(const std::string& directory, const std::string& file, std::string_view note) {
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return {LockUnavailable{fmt::format("cannot create '{}': {}", directory, OsError::last().display())}};
    // Another user who can write the folder could hold or replace the lock.
    if (auto why = sys::why_not_private(directory)) return {LockUnavailable{std::move(*why)}};
    // A few rounds at most: each one that fails saw another process replace the file.
    for (int round = 0; round < 5; ++round) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (fd < 0) return {LockUnavailable{fmt::format("cannot open '{}': {}", file, OsError::last().display())}};
        InstanceLock lock(fd);
        struct stat opened {};
        if (::fstat(fd, &opened) != 0)
            return {LockUnavailable{fmt::format("cannot examine '{}': {}", file, OsError::last().display())}};
        // Left by an older version (or made by hand) readable by others: whoever
        // opened it then may hold it still. Only this user can make a new one here.
        if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() || (opened.st_mode & 077) != 0) {
            if (::unlink(file.c_str()) != 0 && errno != ENOENT)
                return {LockUnavailable{fmt::format("cannot replace '{}': {}", file, OsError::last().display())}};
            continue;
        }
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) return {LockBusy{file}};
            return {LockUnavailable{fmt::format("cannot lock '{}': {}", file, OsError::last().display())}};
        }
        // A stopping holder removes the file while it still holds it: a lock
        // taken on a file no longer at that name keeps nobody out.
        struct stat named {};
        if (::stat(file.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
            continue;
        if (!note.empty() &&
            (::ftruncate(fd, 0) != 0 || ::pwrite(fd, note.data(), note.size(), 0) != static_cast<ssize_t>(note.size())))
            return {LockUnavailable{fmt::format("cannot write '{}': {}", file, OsError::last().display())}};
        lock.path_ = file;
        return {std::move(lock)};
    }
    return {LockUnavailable{fmt::format("'{}' keeps being replaced by another process", file)}};
}

}  // namespace wicketry
