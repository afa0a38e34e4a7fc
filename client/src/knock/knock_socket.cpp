// Setting a socket's initial sequence number through TCP repair mode.
#include "knock/knock_socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace wicketry::knock {

namespace {

std::string own_path() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return "wicketry-knock";
    return std::string(path, static_cast<std::size_t>(length));
}

std::string shell_word(const std::string& text) {
    if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./+-") ==
        std::string::npos)
        return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
    return quoted + "'";
}

template <class T>
Outcome<void> set_tcp_option(int fd, int option, T value, const char* what) {
    if (::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) == 0) return {};
    if (errno == EPERM) return fail(ExitStatus::no_privilege, no_privilege_message());
    return fail(ExitStatus::failure,
                std::string{"cannot set the initial sequence number ("} + what + "): " + os_error_text(errno));
}

}  // namespace

std::string no_privilege_message() {
    return "choosing the initial sequence number needs CAP_NET_ADMIN (run as root or grant the capability with: "
           "setcap cap_net_admin+ep " +
           shell_word(own_path()) + ")";
}

Outcome<UniqueFd> open_knock_socket(int family, KnockCode isn) {
    // The kernel reads a queued sequence of 0 as "none chosen" and picks a random ISN.
    if (isn == 0)
        return fail(ExitStatus::failure,
                    "the knock code of this window is 0, which the kernel cannot send; retry in the next window");

    UniqueFd fd{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (!fd) return fail(ExitStatus::failure, "cannot create a TCP socket: " + os_error_text(errno));

    // Order matters: the queue must be selected before its sequence can be set,
    // and repair mode must be off again before connect() for a SYN to be sent.
    if (auto on = set_tcp_option(fd.get(), TCP_REPAIR, int{TCP_REPAIR_ON}, "TCP_REPAIR on"); !on)
        return std::unexpected(std::move(on.error()));
    if (auto queue = set_tcp_option(fd.get(), TCP_REPAIR_QUEUE, int{TCP_SEND_QUEUE}, "TCP_REPAIR_QUEUE"); !queue)
        return std::unexpected(std::move(queue.error()));
    if (auto seq = set_tcp_option(fd.get(), TCP_QUEUE_SEQ, isn, "TCP_QUEUE_SEQ"); !seq)
        return std::unexpected(std::move(seq.error()));
    if (auto off = set_tcp_option(fd.get(), TCP_REPAIR, int{TCP_REPAIR_OFF}, "TCP_REPAIR off"); !off)
        return std::unexpected(std::move(off.error()));
    return fd;
}

}  // namespace wicketry::knock
