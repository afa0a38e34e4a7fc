#pragma once
// Connects to a host with a knock: every attempt (one per resolved address)
// sends a SYN whose sequence number is the knock code of that moment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <wicketry/mac.hpp>

#include "knock/error.hpp"
#include "knock/unique_fd.hpp"

namespace wicketry::knock {

struct ConnectTarget {
    std::string host;
    std::uint16_t port = 0;
    int family = 0;                             // AF_UNSPEC, AF_INET or AF_INET6
    std::chrono::milliseconds timeout{10'000};  // per address
};

// Asked right before each attempt, so that a slow first address does not
// make a later attempt use a stale window's code.
using CodeSource = std::function<KnockCode()>;

// trace, when given, receives one line per attempt. On success the socket is
// connected and non-blocking. A missing privilege stops at once; other
// failures move on to the next address and are all reported at the end.
Outcome<UniqueFd> knock_connect(const ConnectTarget& target, const CodeSource& code, std::ostream* trace);

}  // namespace wicketry::knock
