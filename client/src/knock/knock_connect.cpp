#include "knock/knock_connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "knock/address_list.hpp"
#include "knock/knock_socket.hpp"

namespace wicketry::knock {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.ends_with('0')) fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

// Waits for a non-blocking connect() to finish. Returns the error text of a
// failed attempt, empty on success.
std::string await_connect(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLOUT, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return os_error_text(errno);
        if (ready == 0) break;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return os_error_text(errno);
        return error == 0 ? std::string{} : os_error_text(error);
    }
    return "no answer within " + seconds_text(timeout) +
           " (the knock was dropped: wrong key or period, clock off, host unreachable, or this window's code "
           "already used: a code can open only one connection per key and window)";
}

}  // namespace

Outcome<UniqueFd> knock_connect(const ConnectTarget& target, const CodeSource& code, std::ostream* trace) {
    auto addresses = resolve(target.host, target.port, target.family);
    if (!addresses) return std::unexpected(std::move(addresses.error()));

    std::string failures;
    for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next) {
        const std::string where = address_text(*address);
        const KnockCode isn = code();
        if (trace != nullptr)
            *trace << "wicketry-knock: connecting to " << where << " port " << target.port << " with knock code " << isn
                   << "\n";

        auto socket = open_knock_socket(address->ai_family, isn);
        if (!socket) {
            if (socket.error().status == ExitStatus::no_privilege) return std::unexpected(std::move(socket.error()));
            failures += (failures.empty() ? ": " : "; ") + where + ": " + socket.error().message;
            continue;
        }
        std::string failure;
        if (::connect(socket->get(), address->ai_addr, address->ai_addrlen) != 0)
            failure = errno == EINPROGRESS ? await_connect(socket->get(), target.timeout) : os_error_text(errno);
        if (failure.empty()) return std::move(*socket);
        failures += (failures.empty() ? ": " : "; ") + where + ": " + failure;
    }
    return fail(ExitStatus::failure,
                "cannot connect to " + target.host + " port " + std::to_string(target.port) + failures);
}

}  // namespace wicketry::knock
