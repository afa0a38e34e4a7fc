#pragma once
// One daemon per network namespace, whatever folders it is given: an abstract
// unix socket of a fixed name is per namespace by nature and goes away with
// the process, so no option, stale file or crash can bypass or block it.

#include <string>
#include <variant>

#include "sys/unique_fd.hpp"

namespace wicketry {

// The socket's name as `ss -x` shows it.
inline constexpr const char* namespace_guard_name = "@wicketry-nftables";

// Held for the life of the process.
struct NamespaceGuard {
    sys::UniqueFd socket;
};
// Another process of this namespace holds the name.
struct NamespaceTaken {};
// The socket could not be made or bound for another reason; the text says why.
struct NamespaceGuardFailed {
    std::string reason;
};

std::variant<NamespaceGuard, NamespaceTaken, NamespaceGuardFailed> guard_namespace();

}  // namespace wicketry
