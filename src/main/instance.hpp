#pragma once
// This daemon's hold on its network namespace, taken before anything touches
// the firewall and kept until the process ends: the namespace guard and lock
// (namespace_guard.hpp), private lock and state folders, and the lock in the
// lock folder (instance_lock.hpp), beside which `status` finds what it publishes.

#include <optional>
#include <string>

#include "main/command_line.hpp"
#include "main/instance_lock.hpp"
#include "main/namespace_guard.hpp"

namespace wicketry {

// The namespace guard and the namespace lock.
struct NamespaceHold {
    NamespaceGuard guard;
    LockOutcome lock;
};

// What keeps a second daemon out of this network namespace, held until the
// process ends.
struct Instance {
    NamespaceHold namespace_hold;
    LockOutcome lock;

    // A file the daemon publishes beside its lock for `status`, which asks the
    // lock whether it is current: empty without the lock.
    std::string beside_lock(const std::string& lock_dir, std::string (*name)(const std::string&)) const;
};

// Each failure is logged; none when the daemon must not start.
std::optional<Instance> take_instance(const CommandLineOptions& options);

}  // namespace wicketry
