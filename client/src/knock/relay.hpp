#pragma once
// Copies standard input to a connected socket and the socket to standard
// output, both at once, until both directions have ended: what an SSH
// ProxyCommand has to do.
//
// Standard input and output stay in blocking mode (their file descriptions
// may be shared with a shell or a terminal); the relay only reads from them
// after poll() reports data and writes to the output in pieces no larger than
// PIPE_BUF, which a pipe that polls writable takes without blocking.

#include <chrono>
#include <optional>

#include "knock/error.hpp"
#include "knock/unique_fd.hpp"

namespace wicketry::knock {

// When input ends, the socket's sending side is shut down (the server sees
// end of file and may still answer). When the server's data ends, `output`
// is closed so that its reader sees end of file too. `socket` must be
// non-blocking.
Outcome<void> relay(int input, UniqueFd output, int socket);

enum class RelayEnd {
    finished,  // both directions ended
    stopped,   // stop_fd became readable
    silent,    // the local side had sent nothing by the silent limit
};

using SilentClock = std::chrono::steady_clock;
// When a local connection that has sent nothing yet is given up; none: never.
using SilentLimit = std::optional<SilentClock::time_point>;

// The same between an accepted local connection and the server's: each side's
// end of data becomes a half-close of the other. Ends early, with success,
// once stop_fd becomes readable, or when the local side has sent nothing by
// `silent_until`. Both sockets must be non-blocking.
Outcome<RelayEnd> relay_connection(int local_socket, int socket, int stop_fd, SilentLimit silent_until);

}  // namespace wicketry::knock
