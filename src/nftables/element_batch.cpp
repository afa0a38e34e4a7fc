// Set elements written straight to nf_tables as one netlink batch (libnftnl, libmnl).
#include "nftables/element_batch.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <memory>

#include <fmt/format.h>

#include "base/log.hpp"
#include "sys/error_text.hpp"

namespace wicketry::nft {
namespace {

struct SocketClose {
    void operator()(mnl_socket* socket) const noexcept { mnl_socket_close(socket); }
};
struct SetFree {
    void operator()(nftnl_set* set) const noexcept { nftnl_set_free(set); }
};

DaemonError netlink_error(std::string_view what, int error) {
    return DaemonError::Nftables{fmt::format("netlink {}: {}", what, sys::error_text(error))};
}

// At most this many elements per message, well inside a netlink message's limits.
constexpr std::size_t elements_per_message = 1024;

using Socket = std::unique_ptr<mnl_socket, SocketClose>;

Result<Socket> open_socket() {
    Socket socket(mnl_socket_open(NETLINK_NETFILTER));
    if (!socket) return fail(netlink_error("socket", errno));
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return fail(netlink_error("bind", errno));
    // Errors without a copy of the (large) message they answer.
    const int one = 1;
    (void)::setsockopt(mnl_socket_get_fd(socket.get()), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    return socket;
}

// The set's elements as messages of at most elements_per_message each.
Result<void> add_messages(mnl_nlmsg_batch* batch, const SetElements& set, std::uint32_t& seq) {
    for (std::size_t start = 0; start < set.elements.size(); start += elements_per_message) {
        std::unique_ptr<nftnl_set, SetFree> message(nftnl_set_alloc());
        if (!message) return fail(netlink_error("set", ENOMEM));
        nftnl_set_set_str(message.get(), NFTNL_SET_TABLE, "wicketry");
        nftnl_set_set_str(message.get(), NFTNL_SET_NAME, set.set.c_str());
        const auto end = std::min(set.elements.size(), start + elements_per_message);
        for (std::size_t i = start; i < end; ++i) {
            nftnl_set_elem* element = nftnl_set_elem_alloc();
            if (element == nullptr) return fail(netlink_error("element", ENOMEM));
            // tcp sequence is a header field: network byte order; timeouts go in milliseconds.
            const std::uint32_t key = htonl(set.elements[i].first);
            nftnl_set_elem_set(element, NFTNL_SET_ELEM_KEY, &key, sizeof key);
            nftnl_set_elem_set_u64(element, NFTNL_SET_ELEM_TIMEOUT, set.elements[i].second * 1000);
            nftnl_set_elem_add(message.get(), element);
        }
        nlmsghdr* header = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch)), NFT_MSG_NEWSETELEM,
                                                 NFPROTO_INET, NLM_F_CREATE, seq++);
        nftnl_set_elems_nlmsg_build_payload(header, message.get());
        if (!mnl_nlmsg_batch_next(batch)) return fail(netlink_error("batch", ENOBUFS));
    }
    return {};
}

// The whole batch, as it is sent: begin, every set's messages, end.
Result<std::vector<char>> build_batch(std::span<const SetElements> sets, std::size_t total) {
    // Generous room per element and per message; the buffer is sent at once.
    const std::size_t room = total * 64 + (sets.size() + total / elements_per_message + 4) * 512;
    std::vector<char> buffer(room);
    mnl_nlmsg_batch* batch = mnl_nlmsg_batch_start(buffer.data(), buffer.size());
    std::uint32_t seq = 1;
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
    mnl_nlmsg_batch_next(batch);
    for (const auto& set : sets)
        if (auto added = add_messages(batch, set, seq); !added) {
            mnl_nlmsg_batch_stop(batch);
            return fail(std::move(added.error()));
        }
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch)), seq++);
    mnl_nlmsg_batch_next(batch);
    // The batch is written from the buffer's start.
    const std::size_t size = mnl_nlmsg_batch_size(batch);
    mnl_nlmsg_batch_stop(batch);
    buffer.resize(size);
    return buffer;
}

// The kernel handles a batch within the send; without acks requested, the
// only answers are errors, and they are queued by now.
Result<void> queued_errors(int fd) {
    std::vector<char> answer(65536);
    while (true) {
        const auto got = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
            return fail(netlink_error("receive", errno));
        }
        auto length = static_cast<int>(got);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(answer.data()); mnl_nlmsg_ok(reply, length);
             reply = mnl_nlmsg_next(reply, &length)) {
            if (reply->nlmsg_type != NLMSG_ERROR) continue;
            const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
            if (error->error != 0) return fail(netlink_error("batch", -error->error));
        }
    }
}

Result<void> write(std::span<const SetElements> sets) {
    std::size_t total = 0;
    for (const auto& set : sets) total += set.elements.size();
    if (total == 0) return {};

    auto socket = open_socket();
    if (!socket) return fail(std::move(socket.error()));
    const auto batch = build_batch(sets, total);
    if (!batch) return fail(batch.error());

    const int fd = mnl_socket_get_fd(socket->get());
    int wanted = static_cast<int>(batch->size() + 4096);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    if (mnl_socket_sendto(socket->get(), batch->data(), batch->size()) < 0) return fail(netlink_error("send", errno));
    return queued_errors(fd);
}

}  // namespace

ElementWriter netlink_elements() {
    return [](std::span<const SetElements> sets) -> Result<void> {
        log::nftables().debug("Adding elements to {} set(s) in one netlink batch", sets.size());
        return write(sets);
    };
}

}  // namespace wicketry::nft
