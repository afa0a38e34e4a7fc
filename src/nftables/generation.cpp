// The ruleset generation read straight from nf_tables over netlink (libmnl).
#include "nftables/generation.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace wicketry::nft {
namespace {

// Takes the last OS error, so call it directly after the failing call, before another one can
// overwrite it.
DaemonError os_failure(const char* what) {
    return DaemonError::Nftables{fmt::format("{}: {}", what, OsError::last().display())};
}

// Callback for mnl_cb_run; `data` must point to the optional that read() waits on. Messages of
// another type are passed over and leave it empty. The type holds the subsystem in its high byte
// and the message in its low one: 10 << 8 | 15 = 2575.
int read_generation_id(const nlmsghdr* message, void* data) {
    if (message->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWGEN)) return MNL_CB_OK;
    // libmnl's attribute walk, written out: its macro relies on C's void* conversions.
    const auto offset = mnl_nlmsg_get_payload_offset(message, sizeof(nfgenmsg));
    const auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(message));
    const auto* attribute = static_cast<const nlattr*>(offset);
    // The bytes left are worked out afresh for each attribute, so the walk ends at the message's
    // tail or at an attribute claiming more than remains.
    while (mnl_attr_ok(attribute, static_cast<int>(end - reinterpret_cast<const char*>(attribute)))) {
        if (mnl_attr_get_type(attribute) == NFTA_GEN_ID) {
            // The length is checked before the value is read as 32 bits; the value arrives in
            // network byte order.
            if (mnl_attr_validate(attribute, MNL_TYPE_U32) < 0) return MNL_CB_ERROR;
            *static_cast<std::optional<std::uint32_t>*>(data) = ntohl(mnl_attr_get_u32(attribute));
        }
        attribute = mnl_attr_next(attribute);
    }
    return MNL_CB_OK;
}

}  // namespace

void GenerationReader::Close::operator()(mnl_socket* socket) const noexcept { mnl_socket_close(socket); }

GenerationReader::GenerationReader(std::unique_ptr<mnl_socket, Close> socket, unsigned int port_id)
    : socket_(std::move(socket)), port_id_(port_id) {}

Result<std::unique_ptr<GenerationReader>> GenerationReader::open() {
    std::unique_ptr<mnl_socket, Close> socket(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!socket) return fail(os_failure("Unable to open a netfilter netlink socket"));
    // The kernel picks the port id during the bind, so it can be asked for only afterwards.
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0)
        return fail(os_failure("Unable to bind a netfilter netlink socket"));
    // The kernel answers within the request; a missing answer must not stall the daemon.
    const timeval limit{1, 0};
    if (::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0)
        return fail(os_failure("Unable to set a netlink receive timeout"));
    const unsigned int port_id = mnl_socket_get_portid(socket.get());
    return std::unique_ptr<GenerationReader>(new GenerationReader(std::move(socket), port_id));
}

// Sends one request and receives until its answer arrives. Request and answers share the buffer,
// so `request` must not be used once receiving has begun. Calls on one reader must not overlap, as
// they share the socket and the sequence counter.
Result<std::uint32_t> GenerationReader::read() {
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
    request->nlmsg_flags = NLM_F_REQUEST;
    request->nlmsg_seq = ++sequence_;
    auto* header = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(nfgenmsg)));
    header->nfgen_family = AF_UNSPEC;
    header->version = NFNETLINK_V0;
    header->res_id = 0;
    if (mnl_socket_sendto(socket_.get(), request, request->nlmsg_len) < 0)
        return fail(os_failure("Unable to ask for the ruleset generation"));

    std::optional<std::uint32_t> generation;
    while (!generation) {
        // The one-second limit holds for each receive, not for the whole loop. When it expires the
        // call fails and read() returns the error; the reader can still be used, as the next
        // request gets a new number.
        const ssize_t got = mnl_socket_recvfrom(socket_.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_failure("Unable to read the ruleset generation"));
        }
        // Answers to an earlier request that timed out carry an older sequence number; skip them.
        const int status = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), sequence_, port_id_,
                                      read_generation_id, &generation);
        if (status < 0) {
            // mnl_cb_run reports a foreign port id as ESRCH and a wrong sequence number as EPROTO.
            // If request 7 timed out and request 8 is waiting, the late answer to 7 gives EPROTO
            // and the loop receives again.
            if (errno == ESRCH || errno == EPROTO) continue;
            return fail(os_failure("Unable to read the ruleset generation"));
        }
        // A matching answer without the generation attribute is an error; looping would only wait
        // for a message that may never come.
        if (!generation) return fail(DaemonError::Nftables{"No ruleset generation in the kernel's answer"});
    }
    return *generation;
}

}  // namespace wicketry::nft
