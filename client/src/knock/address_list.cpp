#include "knock/address_list.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace wicketry::knock {

Outcome<AddressList> resolve(const std::string& host, std::uint16_t port, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (status != 0) {
        const std::string reason = status == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(status);
        return fail(ExitStatus::failure, "cannot resolve '" + host + "': " + reason);
    }
    return AddressList{found};
}

std::string address_text(const addrinfo& address) {
    char text[NI_MAXHOST];
    if (::getnameinfo(address.ai_addr, address.ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return "(unprintable address)";
    return text;
}

}  // namespace wicketry::knock
