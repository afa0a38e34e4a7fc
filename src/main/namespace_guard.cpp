#include "main/namespace_guard.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/error_sources.hpp"

namespace wicketry {

std::variant<NamespaceGuard, NamespaceTaken, NamespaceGuardFailed> guard_namespace() {
    sys::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket) return NamespaceGuardFailed{fmt::format("cannot make a unix socket: {}", OsError::last().display())};
    // An abstract name: a leading NUL, no trailing one, no file.
    const std::string_view name = std::string_view(namespace_guard_name).substr(1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno == EADDRINUSE) return NamespaceTaken{};
        return NamespaceGuardFailed{
            fmt::format("cannot bind '{}': {}", namespace_guard_name, OsError::last().display())};
    }
    return NamespaceGuard{std::move(socket)};
}

}  // namespace wicketry
