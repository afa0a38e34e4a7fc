// Relaying both ways between the local side and the connection with poll, without blocking on either.
#include "knock/relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace wicketry::knock {

namespace {

// A single read fills at most this much. Output that is not a socket drains in pieces of PIPE_BUF,
// so with a PIPE_BUF of 4096 a full buffer takes 16 rounds of poll.
constexpr std::size_t buffer_size = 64 * 1024;

// One direction of the relay: a buffer that is filled from one descriptor
// and drained to another. Left uninitialised: zeroing it would touch every
// page at start, for a relay that may carry a few bytes.
struct Direction {
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    // Unsent bytes lie in [begin, end): fill() sets both ends, drain() moves begin forward, and
    // equal values mean the buffer is empty.
    std::size_t begin = 0;
    std::size_t end = 0;
    // Set when a read returns end of file; `finished` follows only once that end has been passed
    // on to the other side.
    bool source_ended = false;
    bool finished = false;

    bool holds_data() const { return begin < end; }
    // Reading waits until the buffer is empty, because fill() writes from its start and would
    // overwrite unsent bytes.
    bool wants_input() const { return !source_ended && !holds_data(); }
};

// would_block is no failure: the state stays as it was and the next poll waits for the descriptor
// again.
enum class Io { progress, would_block, ended };

Outcome<Io> fill(Direction& direction, int fd, const char* what) {
    for (;;) {
        const ssize_t got = ::read(fd, direction.buffer.get(), buffer_size);
        if (got > 0) {
            direction.begin = 0;
            direction.end = static_cast<std::size_t>(got);
            return Io::progress;
        }
        if (got == 0) return Io::ended;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::would_block;
        return fail(ExitStatus::failure, std::string{"cannot read from "} + what + ": " + os_error_text(errno));
    }
}

// Makes one successful write at most, which may take only part of the data. The rest stays in the
// buffer, holds_data() stays true, and the next round asks poll for the same descriptor again.
Outcome<Io> drain(Direction& direction, int fd, bool to_socket, const char* what) {
    for (;;) {
        std::size_t length = direction.end - direction.begin;
        const char* data = direction.buffer.get() + direction.begin;
        ssize_t sent = 0;
        if (to_socket) {
            // Without MSG_NOSIGNAL, sending to a peer that has gone could raise SIGPIPE; with it
            // the call fails with EPIPE and becomes an ordinary error.
            sent = ::send(fd, data, length, MSG_NOSIGNAL);
        } else {
            // With a PIPE_BUF of 4096, 10000 buffered bytes go out as 4096, 4096 and 1808, with a
            // poll before each piece.
            if (length > PIPE_BUF) length = PIPE_BUF;
            sent = ::write(fd, data, length);
        }
        if (sent >= 0) {
            direction.begin += static_cast<std::size_t>(sent);
            return Io::progress;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::would_block;
        return fail(ExitStatus::failure, std::string{"cannot write to "} + what + ": " + os_error_text(errno));
    }
}

// The local side: standard input and output, or one accepted connection.
struct Local {
    int input;
    int output;
    bool is_socket;
    const char* input_name;
    const char* output_name;
};

// Fixed slots: 0 input, 1 socket for reading, 2 socket for writing, 3 output, 4 stop.
using Slots = std::array<pollfd, 5>;

Slots slots_for(const Direction& upstream, const Direction& downstream, const Local& local, int socket, int stop_fd) {
    // poll skips entries with a negative descriptor and leaves their revents 0, so unused slots
    // keep their place and a stop_fd of -1 never fires. The socket has two slots because each
    // direction waits for it independently.
    Slots slots{{{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}, {stop_fd, POLLIN, 0}}};
    if (!upstream.finished) {
        if (upstream.wants_input()) slots[0].fd = local.input;
        if (upstream.holds_data()) slots[2].fd = socket;
    }
    if (!downstream.finished) {
        if (downstream.wants_input()) slots[1].fd = socket;
        if (downstream.holds_data()) slots[3].fd = local.output;
    }
    return slots;
}

// Reads and writes whatever poll found ready; true when the local side sent data.
Outcome<bool> serve(const Slots& slots, Direction& upstream, Direction& downstream, const Local& local, int socket) {
    // poll reports hang-ups and errors even when not asked to. They count as ready so that the
    // read or write picks up the end or the errno; ignored, they would make poll return at once,
    // over and over.
    constexpr short readable = POLLIN | POLLHUP | POLLERR;
    constexpr short writable = POLLOUT | POLLHUP | POLLERR;
    bool local_spoke = false;
    if (slots[0].fd >= 0 && (slots[0].revents & (readable | POLLNVAL))) {
        auto io = fill(upstream, local.input, local.input_name);
        if (!io) return std::unexpected(std::move(io.error()));
        if (*io == Io::ended) upstream.source_ended = true;
        if (*io == Io::progress) local_spoke = true;
    }
    if (slots[1].fd >= 0 && (slots[1].revents & readable)) {
        auto io = fill(downstream, socket, "the connection");
        if (!io) return std::unexpected(std::move(io.error()));
        if (*io == Io::ended) downstream.source_ended = true;
    }
    if (slots[2].fd >= 0 && (slots[2].revents & writable)) {
        auto io = drain(upstream, socket, true, "the connection");
        // A partial write or would_block needs no handling here, as the bytes left in the buffer
        // arm this slot again.
        if (!io) return std::unexpected(std::move(io.error()));
    }
    if (slots[3].fd >= 0 && (slots[3].revents & (writable | POLLNVAL))) {
        auto io = drain(downstream, local.output, local.is_socket, local.output_name);
        if (!io) return std::unexpected(std::move(io.error()));
    }
    return local_spoke;
}

// `close_output` ends what the local reader sees once the server's data has ended.
template <class CloseOutput>
Outcome<RelayEnd> relay_between(const Local& local, int socket, int stop_fd, SilentLimit silent_until,
                                CloseOutput close_output) {
    Direction upstream;    // local input -> socket
    Direction downstream;  // socket -> local output
    bool local_spoke = false;

    while (!upstream.finished || !downstream.finished) {
        int wait = -1;
        if (silent_until && !local_spoke) {
            // Rounded up, so 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0 and
            // the connection would be given up early. When poll times out, no slot is ready, and
            // the next pass returns silent here.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*silent_until - SilentClock::now());
            if (left.count() <= 0) return RelayEnd::silent;
            // The clamp keeps a distant limit from overflowing poll's int; a wait cut short this
            // way is simply computed again.
            wait = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        }
        auto slots = slots_for(upstream, downstream, local, socket, stop_fd);
        if (::poll(slots.data(), slots.size(), wait) < 0) {
            // Starting the pass again recomputes the wait from the clock, so repeated signals
            // cannot stretch the silent limit.
            if (errno == EINTR) continue;
            return fail(ExitStatus::failure, "poll failed: " + os_error_text(errno));
        }
        // Checked before serve(), so a stop wins over ready data, and whatever is still buffered
        // is dropped.
        if (slots[4].fd >= 0 && slots[4].revents != 0) return RelayEnd::stopped;
        auto spoke = serve(slots, upstream, downstream, local, socket);
        if (!spoke) return std::unexpected(std::move(spoke.error()));
        local_spoke = local_spoke || *spoke;

        // The end is passed on only after the buffer has drained, or the last bytes could no
        // longer be sent. ENOTCONN means there is no connection left to half-close, so the
        // direction counts as finished all the same.
        if (!upstream.finished && upstream.source_ended && !upstream.holds_data()) {
            // Half-close: the server reads end of file and may still answer.
            if (::shutdown(socket, SHUT_WR) != 0 && errno != ENOTCONN)
                return fail(ExitStatus::failure, "cannot shut down sending: " + os_error_text(errno));
            upstream.finished = true;
        }
        if (!downstream.finished && downstream.source_ended && !downstream.holds_data()) {
            close_output();
            // From here on slots_for() leaves this direction out. That matters because relay() has
            // closed the output by now, while local.output still holds its old number.
            downstream.finished = true;
        }
    }
    return RelayEnd::finished;
}

}  // namespace

// Without a stop descriptor or a silent limit, the only successful end is `finished`, so the value
// is dropped.
Outcome<void> relay(int input, UniqueFd output, int socket) {
    const Local local{input, output.get(), false, "standard input", "standard output"};
    auto ended = relay_between(local, socket, -1, std::nullopt, [&] { output.reset(); });
    if (!ended) return std::unexpected(std::move(ended.error()));
    return {};
}

Outcome<RelayEnd> relay_connection(int local_socket, int socket, int stop_fd, SilentLimit silent_until) {
    const Local local{local_socket, local_socket, true, "the local connection", "the local connection"};
    // Only the sending side is shut down, since the same descriptor may still be read for the
    // upstream direction. Neither socket is closed here; that stays with the caller.
    return relay_between(local, socket, stop_fd, silent_until, [&] { ::shutdown(local_socket, SHUT_WR); });
}

}  // namespace wicketry::knock
