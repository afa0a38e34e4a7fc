#pragma once
// One daemon per network namespace: two would fight over the one table, and
// the first to stop would remove the other's guard. The lock is an flock on a
// file named after the namespace, held until the process ends.

#include <string>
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
    int fd_ = -1;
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
    static LockOutcome take(const std::string& directory);
};

// The lock file of the caller's network namespace under `directory`.
std::variant<std::string, LockUnavailable> lock_path(const std::string& directory);

}  // namespace wicketry
