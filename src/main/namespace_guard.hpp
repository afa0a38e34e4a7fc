#pragma once
// One daemon per network namespace, whatever folders it is given. Two marks
// keep it: an abstract unix socket of a fixed name, per namespace by nature
// and gone with the process, and an flock in a folder only root can write
// (namespace_lock_dir). Abstract names have no owner, so any local user can
// bind the name first: a holder of another user is named and passed over,
// and the lock alone then keeps a second daemon out. Nothing an unprivileged
// user does can keep the daemon from starting.

#include <optional>
#include <string>
#include <variant>

#include "main/instance_lock.hpp"
#include "sys/unique_fd.hpp"

namespace wicketry {

// The socket's name as `ss -x` shows it.
inline constexpr const char* namespace_guard_name = "@wicketry-nftables";

// Held for the life of the process.
struct NamespaceGuard {
    // Empty when the name was passed over.
    sys::UniqueFd socket;
    // Why the name was passed over, to follow "The unix socket '…' ": a
    // process of another user holds it, say.
    std::optional<std::string> passed_over;
};
// A process of root (or of this daemon's user) holds the name: a daemon.
struct NamespaceTaken {};
// The socket could not be made or bound for another reason; the text says why.
struct NamespaceGuardFailed {
    std::string reason;
};

std::variant<NamespaceGuard, NamespaceTaken, NamespaceGuardFailed> guard_namespace();

// The namespace lock (namespace_lock_path), naming `lock_dir`, the folder of
// the daemon's own lock, so that `status` finds it without being told.
LockOutcome take_namespace_lock(const std::string& lock_dir);

}  // namespace wicketry
