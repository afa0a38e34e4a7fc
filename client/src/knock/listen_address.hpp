#pragma once
// Where forward listens: "[BIND_ADDRESS:]LOCAL_PORT", the address numeric
// (an IPv6 one in brackets), 127.0.0.1 when absent: nothing beyond this host
// reaches a forward unless the user says so.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "knock/error.hpp"
#include "knock/unique_fd.hpp"

namespace wicketry::knock {

struct ListenAddress {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
};

// "127.0.0.1 port 8080", "[::1] port 8080".
std::string listen_text(const ListenAddress& where);

// The error is a sentence to show.
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// Whether a numeric address is one only this host reaches: 127.0.0.0/8, ::1,
// and 127.0.0.0/8 mapped into IPv6.
bool is_loopback(const std::string& address);

// A listening, non-blocking, close-on-exec TCP socket. The messages name the
// address and say what to do about a port in use or a foreign address.
Outcome<UniqueFd> listen_on(const ListenAddress& where);

}  // namespace wicketry::knock
