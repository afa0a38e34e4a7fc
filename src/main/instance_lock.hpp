#pragma once
// The lock file of a network namespace's daemon: an flock on a file named
// after the namespace, held until the process ends, where `status` finds the
// daemon (/proc/locks). The one-instance rule itself is kept by the namespace
// guard (main/namespace_guard.hpp), which no folder option can bypass.

#include <string>
#include <string_view>
#include <variant>

#include "base/paths.hpp"

namespace wicketry {

class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return fd_ >= 0; }

private:
    friend struct LockOutcome;
    explicit InstanceLock(int fd) : fd_(fd) {}
    void release();
    int fd_ = -1;
    // Set once locked: the file is removed as the lock is let go, so that a
    // stopped daemon leaves nothing behind.
    std::string path_;
};

// Another process holds the lock for this namespace.
struct LockBusy {
    std::string path;
};
// The lock could not be taken for another reason (no such folder, no rights);
// the text says why.
struct LockUnavailable {
    std::string reason;
};

struct LockOutcome {
    std::variant<InstanceLock, LockBusy, LockUnavailable> value;
    // The lock file of this network namespace under `directory`.
    static LockOutcome take(const std::string& directory);
    // The lock file `file` in `directory`, holding `note` once locked. The
    // file is readable by its owner alone: an flock needs no more than a
    // descriptor open for reading, so anybody who could open it could hold it.
    static LockOutcome take_file(const std::string& directory, const std::string& file, std::string_view note = {});
};

// The lock file of the caller's network namespace under `directory`.
std::variant<std::string, LockUnavailable> lock_path(const std::string& directory);

}  // namespace wicketry
