// The abstract socket and the namespace lock that keep one daemon per network namespace.
#include "main/namespace_guard.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "base/instance_paths.hpp"
#include "base/paths.hpp"
#include "main/socket_holder.hpp"

namespace wicketry {
namespace {

// An abstract name: a leading NUL, no trailing one, no file.
constexpr std::string_view abstract_name = std::string_view(namespace_guard_name).substr(1);

bool bind_name(const sys::UniqueFd& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace

std::variant<NamespaceGuard, NamespaceTaken, NamespaceGuardFailed> guard_namespace() {
    sys::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket) return NamespaceGuardFailed{fmt::format("cannot make a unix socket: {}", OsError::last().display())};
    // Whatever another user does with the name, the daemon goes on: the
    // namespace lock still keeps a second daemon out.
    const auto passed_over = [](std::string why) { return NamespaceGuard{sys::UniqueFd(), std::move(why)}; };
    // A holder may let go between the bind and the look at it: a few rounds.
    for (int round = 0; round < 3; ++round) {
        if (bind_name(socket)) return NamespaceGuard{std::move(socket), std::nullopt};
        if (errno != EADDRINUSE)
            return NamespaceGuardFailed{
                fmt::format("cannot bind '{}': {}", namespace_guard_name, OsError::last().display())};
        auto holder = abstract_socket_holder(abstract_name, SOCK_SEQPACKET);
        if (!holder)
            return passed_over(fmt::format("is held by a process that could not be told ({})", holder.error()));
        if (!*holder) continue;
        // Root's, or this user's: what a daemon is started as.
        if ((*holder)->uid == 0 || (*holder)->uid == ::geteuid()) return NamespaceTaken{};
        return passed_over(
            fmt::format("is held by a process of user {} (socket inode {}; ss -xp names it), which is "
                        "no wicketry-nftables",
                        (*holder)->uid, (*holder)->inode));
    }
    return passed_over("keeps being bound and let go by another process");
}

LockOutcome take_namespace_lock(const std::string& lock_dir) {
    auto path = namespace_lock_path();
    if (!path) return {LockUnavailable{std::move(path.error())}};
    std::error_code error;
    auto folder = std::filesystem::absolute(lock_dir, error).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    const std::string named = error ? lock_dir : folder.string();
    return LockOutcome::take_file(namespace_lock_dir, *path, named + "\n");
}

}  // namespace wicketry
