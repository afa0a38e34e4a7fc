#pragma once
// The forward command's loop: accepts local connections, knocks and connects
// once for each, and relays each in a thread of its own, until SIGINT or
// SIGTERM. Then every relay is ended and joined, and the loop returns.

#include <ostream>

#include "knock/error.hpp"
#include "knock/knock_connect.hpp"
#include "knock/unique_fd.hpp"

namespace wicketry::knock {

// SIGINT and SIGTERM must already be blocked in this thread (threads started
// here inherit the mask, so the signals reach the loop alone).
Outcome<void> serve_forward(UniqueFd listener, const ConnectTarget& target, const Knocker& knocker, const Voice& voice);

}  // namespace wicketry::knock
