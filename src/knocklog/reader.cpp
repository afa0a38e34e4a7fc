// The only file that calls libnetfilter_log.
#include "knocklog/reader.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

#include "sys/error_text.hpp"

namespace wicketry::knocklog {
namespace {

// An IPv6 header is 40 bytes, an IPv4 header at most 60.
constexpr unsigned copy_bytes = 128;
// Room for a burst of events between two reads.
constexpr std::size_t receive_buffer = 64 * 1024;

// Takes the code from errno itself, so it belongs straight after the call that failed.
std::unexpected<ReaderError> failed(std::string step) {
    return std::unexpected(ReaderError{std::move(step), errno, {}});
}

}  // namespace

// Each step is worded to follow "cannot", as in "cannot register the nflog callback: ...", with
// the hint, if there is one, in brackets at the end.
std::string ReaderError::display() const {
    auto text = fmt::format("cannot {}: {}", step, sys::error_text(code));
    if (!hint.empty()) text += fmt::format(" ({})", hint);
    return text;
}

void NflogReader::Close::operator()(nflog_handle* handle) const noexcept { nflog_close(handle); }
void NflogReader::Unbind::operator()(nflog_g_handle* group) const noexcept { nflog_unbind_group(group); }

NflogReader::NflogReader(NflogReader&&) noexcept = default;
NflogReader& NflogReader::operator=(NflogReader&&) noexcept = default;
NflogReader::~NflogReader() = default;

// Each step needs the one before: the handle, the group bound on it, its mode, then the callback.
// A return on failure destroys the half-built reader, which lets go of what it had already taken.
std::expected<NflogReader, ReaderError> NflogReader::open(std::uint16_t group) {
    NflogReader reader;
    // On the heap because the callback is registered with its address, which has to stay the same
    // when the reader is moved out to the caller.
    reader.delivery_ = std::make_unique<Delivery>();
    reader.handle_.reset(nflog_open());
    if (!reader.handle_) return failed("open an nflog socket");
    reader.group_.reset(nflog_bind_group(reader.handle_.get(), group));
    if (!reader.group_) {
        auto error = failed(fmt::format("bind nflog group {}", group));
        // The kernel answers EPERM both without CAP_NET_ADMIN and when another socket holds the group.
        if (error.error().code == EPERM) error.error().hint = "another program may be reading this group";
        return error;
    }
    // Each packet on its own message at once: a knock is logged when it happens.
    if (nflog_set_mode(reader.group_.get(), NFULNL_COPY_PACKET, copy_bytes) < 0 ||
        nflog_set_qthresh(reader.group_.get(), 1) < 0)
        return failed(fmt::format("configure nflog group {}", group));

    // The library takes a plain C function pointer, so the lambda captures nothing and gets its
    // state through `opaque`. It runs inside nflog_handle_packet, that is, during `drain`.
    const auto on_packet = [](nflog_g_handle*, nfgenmsg*, nflog_data* data, void* opaque) -> int {
        const auto* delivery = static_cast<Delivery*>(opaque);
        const char* prefix = nflog_get_prefix(data);
        char* payload = nullptr;
        // A negative length means no payload. The view is then empty, and the event still goes out
        // on the strength of its prefix.
        const int length = nflog_get_payload(data, &payload);
        const std::string_view packet =
            length > 0 && payload ? std::string_view(payload, static_cast<std::size_t>(length)) : std::string_view();
        // A packet without a prefix, or with one `decode` does not know, is passed over quietly.
        if (prefix && delivery->sink)
            if (auto event = decode(prefix, packet)) (*delivery->sink)(*event);
        return 0;
    };
    if (nflog_callback_register(reader.group_.get(), on_packet, reader.delivery_.get()) < 0)
        return failed("register the nflog callback");

    const int fd = nflog_fd(reader.handle_.get());
    // The present flags are read first, so that setting O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return failed("make the nflog socket non-blocking");
    const int size = receive_buffer;
    // A smaller buffer only means an earlier overrun; not worth failing for.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return reader;
}

int NflogReader::fd() const { return nflog_fd(handle_.get()); }

// Reads until the socket is empty, calling the sink for each event before returning. The sink is
// borrowed for this call only, so every way out clears the pointer.
std::expected<void, ReaderError> NflogReader::drain(const EventSink& sink) {
    delivery_->sink = &sink;
    bool overrun = false;
    // Aligned for nlmsghdr because the library reads the message headers in place.
    alignas(nlmsghdr) char buffer[receive_buffer];
    while (true) {
        const ssize_t received = ::recv(fd(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR) continue;
            // ENOBUFS says the kernel had to drop messages, not that the socket is broken. What is
            // still queued can be read, so the loop goes on and the loss is reported at the end.
            if (errno == ENOBUFS) {
                overrun = true;
                continue;
            }
            // Nothing more is queued: the normal end of the loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            delivery_->sink = nullptr;
            return failed("read the knock log");
        }
        nflog_handle_packet(handle_.get(), buffer, static_cast<int>(received));
    }
    delivery_->sink = nullptr;
    // Comes after the events that did arrive have gone to the sink, so a caller seeing ENOBUFS has
    // lost some events, not the reader.
    if (overrun) return std::unexpected(ReaderError{"read every knock log event", ENOBUFS, {}});
    return {};
}

}  // namespace wicketry::knocklog
