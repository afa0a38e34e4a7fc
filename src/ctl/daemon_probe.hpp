#pragma once
// Whether a daemon runs in this network namespace, and what it has in force,
// found without taking its lock (a daemon starting at that instant would
// fail): the lock file's inode is looked up among the flocks of /proc/locks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "install/in_force.hpp"

namespace wicketry::ctl {

// The file a lock is looked for on: its device's numbers and its inode.
struct FileId {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t inode = 0;
};

// The process that holds an flock on `file`, as /proc/locks lists it (device
// numbers in hex, inode in decimal); none when nobody holds one. Waiters
// ("->") hold nothing.
std::optional<std::uint64_t> flock_holder(std::string_view proc_locks, const FileId& file);

struct DaemonProbe {
    bool running = false;
    std::optional<std::uint64_t> pid;
    // What it has in force, when it published that and the publication is its own.
    std::optional<install::InForce> in_force;
    // Why it does not learn spent codes, when it said so.
    std::optional<std::string> not_learning;
};

// The lock folder of this namespace's daemon, as the namespace lock it holds
// names it; none when no daemon holds that lock. Fails (with the reason) only
// when the question cannot be answered.
std::expected<std::optional<std::string>, std::string> running_daemon_lock_dir();

// Looks at the lock file of this namespace under `lock_dir`. Fails (with the
// reason) only when the question cannot be answered.
std::expected<DaemonProbe, std::string> probe_daemon(const std::string& lock_dir);

}  // namespace wicketry::ctl
