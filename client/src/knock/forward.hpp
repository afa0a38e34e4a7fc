#pragma once
// The forward command's loop: accepts local connections, knocks and connects
// once for each, and relays each in a thread of its own, until SIGINT or
// SIGTERM. Then every relay is ended and joined, and the loop returns.
//
// Anyone who can connect to the listening address uses the key, so no one may
// take the forward over: a connection waits for its code in the loop's poll
// set rather than on a thread, within ForwardLimits; those that have sent
// data are knocked for first, and one that sends nothing is closed after the
// silent limit.

#include <ostream>

#include "knock/error.hpp"
#include "knock/knock_connect.hpp"
#include "knock/options.hpp"
#include "knock/unique_fd.hpp"

namespace wicketry::knock {

// SIGINT and SIGTERM must already be blocked in this thread (threads started
// here inherit the mask, so the signals reach the loop alone).
Outcome<void> serve_forward(UniqueFd listener, const ConnectTarget& target, const Knocker& knocker,
                            const ForwardLimits& limits, const Voice& voice);

}  // namespace wicketry::knock
