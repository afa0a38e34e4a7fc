#pragma once
// A TCP socket whose connect() sends a chosen initial sequence number.
//
// Linux lets a socket in repair mode set the sequence number of its send
// queue; on a socket that was never connected that number becomes the ISN of
// the next connect(), provided repair mode is left again first (a connect()
// in repair mode sends no SYN at all). Repair mode needs CAP_NET_ADMIN.

#include <cstdint>
#include <string>

#include <wicketry/mac.hpp>

#include "knock/error.hpp"
#include "knock/unique_fd.hpp"

namespace wicketry::knock {

// "choosing the initial sequence number needs CAP_NET_ADMIN (run as root or
// grant the capability with: setcap cap_net_admin+ep PATH)", with the real
// path of this binary (quoted for the shell where needed), so that the hint
// works whichever copy was started and however it was found.
std::string no_privilege_message();

// A non-blocking, close-on-exec TCP socket of `family` (AF_INET or AF_INET6).
Outcome<UniqueFd> open_knock_socket(int family, KnockCode isn);

}  // namespace wicketry::knock
