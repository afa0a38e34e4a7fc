// Socket diagnostics over netlink (libmnl): one dump of the namespace's unix
// sockets with their names and creators.
#include "main/socket_holder.hpp"

#include <libmnl/libmnl.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/error_sources.hpp"

namespace wicketry {
namespace {

struct CloseSocket {
    void operator()(mnl_socket* socket) const noexcept { mnl_socket_close(socket); }
};

struct Search {
    std::string_view name;
    int type = 0;
    std::optional<SocketHolder> found;
};

int look_at_socket(const nlmsghdr* message, void* data) {
    auto& search = *static_cast<Search*>(data);
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return MNL_CB_OK;
    if (message->nlmsg_len < mnl_nlmsg_size(sizeof(unix_diag_msg))) return MNL_CB_ERROR;
    const auto* socket = static_cast<const unix_diag_msg*>(mnl_nlmsg_get_payload(message));
    if (socket->udiag_type != search.type) return MNL_CB_OK;
    std::optional<std::string_view> bound;
    std::optional<uid_t> uid;
    // libmnl's attribute walk, written out: its macro relies on C's void* conversions.
    const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    const auto* attribute = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(message, sizeof(unix_diag_msg)));
    while (mnl_attr_ok(attribute, static_cast<int>(end - reinterpret_cast<const char*>(attribute)))) {
        const auto* value = static_cast<const char*>(mnl_attr_get_payload(attribute));
        const auto length = mnl_attr_get_payload_len(attribute);
        if (mnl_attr_get_type(attribute) == UNIX_DIAG_NAME)
            bound = std::string_view(value, length);
        else if (mnl_attr_get_type(attribute) == UNIX_DIAG_UID && length == sizeof(std::uint32_t)) {
            std::uint32_t raw = 0;
            std::memcpy(&raw, value, sizeof raw);
            uid = raw;
        }
        attribute = mnl_attr_next(attribute);
    }
    // An abstract name is listed with its leading NUL.
    if (!bound || bound->size() != search.name.size() + 1 || bound->front() != '\0' || bound->substr(1) != search.name)
        return MNL_CB_OK;
    // A kernel too old to say who made it: nobody can be told from a daemon.
    search.found = SocketHolder{uid.value_or(0), socket->udiag_ino};
    return MNL_CB_OK;
}

std::string failure(const char* what) { return fmt::format("{}: {}", what, OsError::last().display()); }

}  // namespace

std::expected<std::optional<SocketHolder>, std::string> abstract_socket_holder(std::string_view name, int type) {
    std::unique_ptr<mnl_socket, CloseSocket> socket(mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC));
    if (!socket) return std::unexpected(failure("cannot open a socket diagnostics socket"));
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return std::unexpected(failure("cannot bind the socket diagnostics socket"));
    // The kernel answers a dump at once; a bound keeps a broken one from hanging the start.
    const timeval limit{5, 0};
    if (::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return std::unexpected(failure("cannot bound the socket diagnostics wait"));

    // Room for a dump message of any size the kernel sends (it fills up to 32 KiB).
    std::vector<char> buffer(32768);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const unsigned int sequence = 1;
    request->nlmsg_seq = sequence;
    auto* query = static_cast<unix_diag_req*>(mnl_nlmsg_put_extra_header(request, sizeof(unix_diag_req)));
    query->sdiag_family = AF_UNIX;
    query->udiag_states = ~0U;
    query->udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0)
        return std::unexpected(failure("cannot ask for the unix sockets"));

    Search search{name, type, std::nullopt};
    const unsigned int port_id = mnl_socket_get_portid(socket.get());
    while (true) {
        const ssize_t got = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        if (got < 0) return std::unexpected(failure("cannot read the unix sockets"));
        const int status =
            mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence, port_id, look_at_socket, &search);
        if (status == MNL_CB_STOP) break;
        if (status < 0) return std::unexpected(failure("cannot read the unix sockets"));
    }
    return search.found;
}

}  // namespace wicketry
