// Parsing forward's "[BIND_ADDRESS:]LOCAL_PORT".
#include "knock/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "knock/address_list.hpp"

namespace wicketry::knock {

namespace {

int family_of(const std::string& address) {
    // Sized for the larger of the two address types, as inet_pton() writes the parsed bytes even
    // though only its verdict is used.
    unsigned char bytes[sizeof(in6_addr)];
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return AF_INET;
    if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return AF_INET6;
    // Host names end up here as well: nothing is looked up, so callers can treat AF_UNSPEC as "not
    // numeric".
    return AF_UNSPEC;
}

// Built by appending: g++ 12 misreads a literal prefixed to a string as an overlapping copy (-Wrestrict).
std::string quoted(std::string_view text) {
    std::string quoted(1, '\'');
    quoted.append(text);
    quoted += '\'';
    return quoted;
}

}  // namespace

std::string listen_text(const ListenAddress& where) {
    std::string text;
    // Only IPv6 addresses contain a colon, so this decides on the brackets without parsing.
    if (where.address.find(':') != std::string::npos) {
        text += '[';
        text += where.address;
        text += ']';
    } else {
        text = where.address;
    }
    text += " port ";
    text += std::to_string(where.port);
    return text;
}

// Splits off the address, if there is one, and leaves the rest in port for the common checks at
// the end. A bare "8080" passes both branches by and keeps the default address of ListenAddress.
std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
    const std::string usage =
        quoted(text) +
        " is not a place to listen: give LOCAL_PORT, IPV4_ADDRESS:LOCAL_PORT or [IPV6_ADDRESS]:LOCAL_PORT";
    ListenAddress parsed;
    std::string_view port = text;
    if (text.starts_with('[')) {
        // For "[::1]:8080" the "]:" is at 4, so the address is the 3 characters from 1 and the
        // port starts at 6. "[::1]" without a port has no "]:" and gets the usage text.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::unexpected(usage);
        parsed.address = std::string{text.substr(1, close - 1)};
        port = text.substr(close + 2);
        if (family_of(parsed.address) != AF_INET6)
            return std::unexpected(quoted(parsed.address) + " is not an IPv6 address to listen on");
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        parsed.address = std::string{text.substr(0, colon)};
        port = text.substr(colon + 1);
        // An IPv6 address without brackets, as in "::1:8080", is split at its last colon and
        // leaves "::1" here. It is refused because its last group could not be told from a port.
        if (parsed.address.find(':') != std::string::npos) return std::unexpected(usage);
        // An empty address, as in ":8080", fails here too; it does not stand for the default or
        // for all interfaces.
        if (family_of(parsed.address) != AF_INET)
            return std::unexpected(quoted(parsed.address) +
                                   " is not an IPv4 address to listen on (give a numeric address; an IPv6 one "
                                   "goes in brackets)");
    }
    if (port.empty()) return std::unexpected(usage);
    auto number = tcp_port(std::string{port});
    if (!number) return std::unexpected(number.error());
    parsed.port = *number;
    return parsed;
}

bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    // Text that is not a numeric address, "localhost" included, counts as not loopback.
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

Outcome<UniqueFd> listen_on(const ListenAddress& where) {
    // Large enough and suitably aligned for both families; length records how much of it bind() is
    // to read.
    sockaddr_storage storage{};
    socklen_t length = 0;
    const int family = family_of(where.address);
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(where.port);
        ::inet_pton(AF_INET, where.address.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    } else if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(where.port);
        ::inet_pton(AF_INET6, where.address.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        // Reached when the address did not come through parse_listen_address(), which lets only
        // numeric ones pass.
        return fail(ExitStatus::usage, quoted(where.address) + " is not an address to listen on");
    }

    const std::string place = listen_text(where);
    UniqueFd fd{::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)};
    if (!fd) return fail(ExitStatus::failure, "cannot create a TCP socket: " + os_error_text(errno));
    const int on = 1;
    // A forward restarted at once must get its port back despite connections in TIME_WAIT.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this, the system's default decides whether a socket on "::" takes IPv4 connections
    // as well; with it, an IPv6 address means IPv6 only.
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
        // Kept at once, since building the strings below may change errno. At most one hint
        // matches, and other errors are shown without one.
        const int error = errno;
        std::string hint;
        if (error == EADDRINUSE) hint = " (another program listens there; choose another LOCAL_PORT)";
        if (error == EADDRNOTAVAIL) hint = " (no interface of this host has that address)";
        if (error == EACCES) hint = " (ports below 1024 need privileges; choose a higher LOCAL_PORT)";
        return fail(ExitStatus::failure, "cannot listen on " + place + ": " + os_error_text(error) + hint);
    }
    // From here on the kernel queues connections, so callers can poll the returned descriptor and
    // accept from it.
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return fail(ExitStatus::failure, "cannot listen on " + place + ": " + os_error_text(errno));
    return fd;
}

}  // namespace wicketry::knock
