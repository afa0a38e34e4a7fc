#include "knock/forward.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <list>
#include <memory>
#include <thread>

#include <netdb.h>

#include <array>

#include <wicketry/fatal.hpp>

#include "knock/relay.hpp"

namespace wicketry::knock {

namespace {

void say(const Voice& voice, const std::string& line) { voice.err << "wicketry-knock: " + line + "\n" << std::flush; }

std::string peer_text(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        ::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "a local program";
    return std::string{host} + " port " + port;
}

struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
};

void serve_one(UniqueFd local, const ConnectTarget& target, const Knocker& knocker, const Voice& voice) {
    const std::string peer = peer_text(local.get());
    auto remote = knock_connect(target, knocker, voice);
    if (!remote) {
        // A stop is no failure of this connection.
        pollfd stop{voice.stop_fd, POLLIN, 0};
        if (::poll(&stop, 1, 0) <= 0)
            say(voice, "connection from " + peer + " not forwarded: " + remote.error().message);
        return;
    }
    if (voice.verbose) say(voice, "forwarding the connection from " + peer);
    if (auto relayed = relay_connection(local.get(), remote->get(), voice.stop_fd); !relayed)
        say(voice, "connection from " + peer + ": " + relayed.error().message);
}

}  // namespace

Outcome<void> serve_forward(UniqueFd listener, const ConnectTarget& target, const Knocker& knocker,
                            const Voice& voice) {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    UniqueFd signals{::signalfd(-1, &ending, SFD_CLOEXEC)};
    if (!signals) return fail(ExitStatus::failure, "cannot watch for signals: " + os_error_text(errno));
    // Readable once, for good: every knock and relay polls it and ends.
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
    if (!stop) return fail(ExitStatus::failure, "cannot make an event descriptor: " + os_error_text(errno));
    const Voice session_voice{voice.err, voice.verbose, voice.announce_waits, stop.get()};

    std::list<Session> sessions;
    Outcome<void> outcome;
    bool resting = false;
    for (;;) {
        std::erase_if(sessions, [](Session& session) {
            if (!session.done) return false;
            session.thread.join();
            return true;
        });
        // Out of descriptors, the pending connection stays readable: leave it
        // for a second rather than spin, until relays have ended.
        std::array<pollfd, 2> entries{{{resting ? -1 : listener.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}}};
        resting = false;
        if (::poll(entries.data(), entries.size(), 1000) < 0) {
            if (errno == EINTR) continue;
            outcome = fail(ExitStatus::failure, "poll failed: " + os_error_text(errno));
            break;
        }
        if (entries[1].revents != 0) {
            signalfd_siginfo info{};
            if (::read(signals.get(), &info, sizeof info) == sizeof info && voice.verbose)
                say(voice, std::string{"stopping on "} + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
            break;
        }
        if (entries[0].revents == 0) continue;
        UniqueFd local{::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
        if (!local) {
            // The peer may have gone between poll and accept.
            if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR)
                say(voice, "cannot accept a connection: " + os_error_text(errno));
            resting = errno == EMFILE || errno == ENFILE;
            continue;
        }
        auto& session = sessions.emplace_back();
        session.thread = std::thread([&session, &target, &knocker, &session_voice, fd = std::move(local)]() mutable {
            serve_one(std::move(fd), target, knocker, session_voice);
            session.done = true;
        });
    }
    const std::uint64_t one = 1;
    if (::write(stop.get(), &one, sizeof one) != sizeof one) fatal("cannot end the relays");
    listener.reset();
    for (auto& session : sessions) session.thread.join();
    return outcome;
}

}  // namespace wicketry::knock
