#pragma once
// Name resolution for the connect command: the port of a service name, and
// every address of a host, in the order getaddrinfo prefers, each tried in turn.

#include <netdb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "knock/error.hpp"

namespace wicketry::knock {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// A port number (1..65535, decimal) or a TCP service name from the services
// database (/etc/services), as "ssh" for 22. The error is a sentence to show.
std::expected<std::uint16_t, std::string> tcp_port(const std::string& text);

// family: AF_UNSPEC, AF_INET or AF_INET6. Only TCP stream addresses.
Outcome<AddressList> resolve(const std::string& host, std::uint16_t port, int family);

// "192.0.2.1" or "2001:db8::1" (numeric, without port).
std::string address_text(const addrinfo& address);

}  // namespace wicketry::knock
