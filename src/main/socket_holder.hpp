#pragma once
// Who holds an abstract unix socket name, as the kernel's socket diagnostics
// list it (sock_diag): abstract names have no owner or permissions, so the
// creator's user is all that tells a daemon from a squatter.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wicketry {

struct SocketHolder {
    uid_t uid = 0;
    std::uint64_t inode = 0;  // as `ss -x` shows it
};

// The socket of `type` (SOCK_SEQPACKET, …) bound to the abstract `name`
// (without its leading NUL or '@') in this network namespace; none when no
// socket holds it. On failure, why the kernel could not be asked.
std::expected<std::optional<SocketHolder>, std::string> abstract_socket_holder(std::string_view name, int type);

}  // namespace wicketry
