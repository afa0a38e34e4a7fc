// Service names and host addresses for connect, through getaddrinfo.
#include "knock/address_list.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>

namespace wicketry::knock {

// Prepares what a connection attempt needs from the user's text. tcp_port yields a port in host
// byte order, resolve takes it and returns an owned list of stream addresses, and address_text
// turns one entry of that list into text. Failures are returned as a sentence to show.
std::expected<std::uint16_t, std::string> tcp_port(const std::string& text) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        // Text made of digits alone is never looked up as a service, so "70000" is reported as out
        // of range; from_chars flags numbers too big for the type.
        unsigned long number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc{} || end != text.data() + text.size() || number < 1 || number > 65535)
            return std::unexpected(text + " is not a port number from 1 to 65535");
        return static_cast<std::uint16_t>(number);
    }
    servent entry{};
    servent* found = nullptr;
    std::array<char, 4096> buffer;
    if (::getservbyname_r(text.c_str(), "tcp", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::unexpected("unknown TCP service '" + text + "' (give a port number or a name from /etc/services)");
    // s_port holds network byte order.
    return ntohs(static_cast<std::uint16_t>(found->s_port));
}

Outcome<AddressList> resolve(const std::string& host, std::uint16_t port, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        // With EAI_SYSTEM the cause is in errno; gai_strerror has no details of it.
        const std::string reason = status == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(status);
        return fail(ExitStatus::failure, "cannot resolve '" + host + "': " + reason);
    }
    // The returned pointer owns the whole list and frees it with freeaddrinfo.
    return AddressList{found};
}

std::string address_text(const addrinfo& address) {
    char text[NI_MAXHOST];
    if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "(unprintable address)";
    return text;
}

}  // namespace wicketry::knock
