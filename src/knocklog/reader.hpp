#pragma once
// The receiving end of the knock log: one nflog group bound for as long as
// the reader lives. The socket never blocks; the owner polls fd() and calls
// drain() when it is readable.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "knocklog/event.hpp"

struct nflog_handle;
struct nflog_g_handle;

namespace wicketry::knocklog {

struct ReaderError {
    std::string step;  // what failed, e.g. "bind nflog group 30569"
    int code = 0;      // errno
    std::string hint;  // a likely cause, when there is one

    // "cannot bind nflog group 30569: Operation not permitted (…)"
    std::string display() const;
};

using EventSink = std::function<void(const KnockEvent&)>;

class NflogReader {
public:
    // Binds `group`, asking for the first bytes of each packet (enough for
    // the IP header). Needs CAP_NET_ADMIN in the network namespace.
    static std::expected<NflogReader, ReaderError> open(std::uint16_t group);

    NflogReader(NflogReader&&) noexcept;
    NflogReader& operator=(NflogReader&&) noexcept;
    ~NflogReader();

    int fd() const;

    // Hands every event waiting on the socket to `sink`, then returns. The
    // kernel drops events when the socket's buffer overflows; that is
    // reported as an error with code ENOBUFS after the rest is read.
    std::expected<void, ReaderError> drain(const EventSink& sink);

private:
    struct Close {
        void operator()(nflog_handle* handle) const noexcept;
    };
    struct Unbind {
        void operator()(nflog_g_handle* group) const noexcept;
    };
    // Where the library's callback finds the current sink; on the heap so
    // that moving the reader does not move it.
    struct Delivery {
        const EventSink* sink = nullptr;
    };

    NflogReader() = default;

    std::unique_ptr<Delivery> delivery_;
    std::unique_ptr<nflog_handle, Close> handle_;
    std::unique_ptr<nflog_g_handle, Unbind> group_;  // released before the handle
};

}  // namespace wicketry::knocklog
