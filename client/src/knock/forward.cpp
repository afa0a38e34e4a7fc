// The forward loop: waiting connections in one poll set, knocked for in turn, then relayed in threads of their own.
#include "knock/forward.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <deque>
#include <list>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <wicketry/fatal.hpp>

#include "knock/knock_window.hpp"
#include "knock/relay.hpp"

namespace wicketry::knock {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Accepted in one go before the loop looks at its other descriptors again.
constexpr int accepts_per_round = 64;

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

std::string seconds_text(milliseconds duration) {
    const auto ms = duration.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : wait_text(duration);
}

// A closing that a flood would repeat thousands of times: the first of each
// kind is said, the others only with --verbose.
class Notice {
public:
    void say(const Voice& voice, const std::string& line) {
        if (voice.verbose) return knock::say(voice, line);
        if (!said_.exchange(true)) knock::say(voice, line + " (further ones are reported with --verbose)");
    }

private:
    std::atomic<bool> said_{false};
};

struct Notices {
    Notice silent;
    Notice evicted;
    Notice refused;
};

// What every connection's thread shares with the loop.
struct Shared {
    const ConnectTarget& target;
    const Knocker& knocker;
    const Voice& voice;  // its stop_fd ends every knock and relay
    milliseconds silent_limit;
    int ended_fd;  // written when a thread ends: a place is free
    Notices& notices;
};

void serve_one(UniqueFd local, const std::string& peer, Shared& shared) {
    const Voice& voice = shared.voice;
    auto remote = knock_connect(shared.target, shared.knocker, voice);
    if (!remote) {
        // A stop is no failure of this connection.
        pollfd stop{voice.stop_fd, POLLIN, 0};
        if (::poll(&stop, 1, 0) <= 0)
            say(voice, "connection from " + peer + " not forwarded: " + remote.error().message);
        return;
    }
    if (voice.verbose) say(voice, "forwarding the connection from " + peer);
    // From the server's connection on: a protocol where the server speaks
    // first has the whole limit for its client's answer.
    auto relayed = relay_connection(local.get(), remote->get(), voice.stop_fd, Clock::now() + shared.silent_limit);
    if (!relayed)
        say(voice, "connection from " + peer + ": " + relayed.error().message);
    else if (*relayed == RelayEnd::silent)
        shared.notices.silent.say(voice, "connection from " + peer + " closed: it sent nothing within " +
                                             seconds_text(shared.silent_limit) + " (--silent-limit)");
}

struct Session {
    std::thread thread;
    std::atomic<bool> done{false};
};

// A local connection accepted and not yet knocked for: no thread, only its
// descriptor in the loop's poll set.
struct Waiting {
    UniqueFd fd;
    std::string peer;
    Clock::time_point accepted;
    bool spoke = false;      // data waits to be sent: it goes first
    bool announced = false;  // the wait for a fresh code was said
};

// The window the next knock's code would be of, and when the one after begins.
struct WindowNow {
    std::uint64_t window;
    Clock::time_point next_begins;
};

WindowNow window_now(const Knocker& knocker) {
    const uint128 now_ms = epoch_millis();
    const std::uint64_t window =
        window_index(knock_time(static_cast<std::uint64_t>(now_ms / 1000), knocker.lag), knocker.period);
    const uint128 next_ms = (uint128{window + 1} * knocker.period + knocker.lag) * 1000;
    return WindowNow{window, Clock::now() + milliseconds{static_cast<std::int64_t>(next_ms - now_ms)}};
}

class Loop {
public:
    Loop(UniqueFd listener, const ForwardLimits& limits, Shared& shared)
        : listener_(std::move(listener)), limits_(limits), shared_(shared) {}

    ~Loop() {
        listener_.reset();
        waiting_.clear();
        for (auto& session : sessions_) session.thread.join();
    }

    // Until a signal arrives on `signals`, or poll fails.
    Outcome<void> run(int signals) {
        for (;;) {
            reap();
            close_silent_waiting();
            dispatch();
            std::vector<pollfd> entries{
                {resting_ ? -1 : listener_.get(), POLLIN, 0}, {signals, POLLIN, 0}, {shared_.ended_fd, POLLIN, 0}};
            resting_ = false;
            for (const auto& entry : waiting_)
                entries.push_back({entry.fd.get(), static_cast<short>(entry.spoke ? 0 : POLLIN | POLLRDHUP), 0});
            if (::poll(entries.data(), entries.size(), poll_timeout()) < 0) {
                if (errno == EINTR) continue;
                return fail(ExitStatus::failure, "poll failed: " + os_error_text(errno));
            }
            if (entries[1].revents != 0) {
                signalfd_siginfo info{};
                if (::read(signals, &info, sizeof info) == sizeof info && shared_.voice.verbose)
                    say(shared_.voice, std::string{"stopping on "} + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
                return {};
            }
            if (entries[2].revents != 0) {
                std::uint64_t count = 0;
                if (::read(shared_.ended_fd, &count, sizeof count) < 0 && errno != EAGAIN)
                    fatal("cannot read an eventfd");
            }
            watch_waiting(std::span{entries}.subspan(3));
            if (entries[0].revents != 0) accept_new();
        }
    }

private:
    bool reusing() const { return shared_.target.reuse && !shared_.knocker.reuse.refused.load(); }

    void reap() {
        std::erase_if(sessions_, [](Session& session) {
            if (!session.done) return false;
            session.thread.join();
            return true;
        });
    }

    void close_silent_waiting() {
        const auto now = Clock::now();
        std::erase_if(waiting_, [&](const Waiting& entry) {
            if (entry.spoke || now < entry.accepted + limits_.silent_limit) return false;
            shared_.notices.silent.say(shared_.voice, "connection from " + entry.peer +
                                                          " closed: it sent nothing within " +
                                                          seconds_text(limits_.silent_limit) + " (--silent-limit)");
            return true;
        });
    }

    // Knocks for waiting connections while there is room and a code: with
    // reuse every one at once, else one per window (a code opens one
    // connection), the oldest that has sent data first.
    void dispatch() {
        while (!waiting_.empty() && sessions_.size() < limits_.max_relayed) {
            const bool reuse = reusing();
            const WindowNow now = window_now(shared_.knocker);
            if (!reuse && last_fresh_window_ && *last_fresh_window_ >= now.window) {
                announce_waits(now);
                return;
            }
            auto chosen = std::ranges::find_if(waiting_, [](const Waiting& entry) { return entry.spoke; });
            if (chosen == waiting_.end()) chosen = waiting_.begin();
            start(std::move(chosen->fd), std::move(chosen->peer));
            waiting_.erase(chosen);
            if (!reuse) last_fresh_window_ = now.window;
        }
    }

    void announce_waits(const WindowNow& now) {
        const Voice& voice = shared_.voice;
        if (!voice.verbose && !voice.announce_waits) return;
        for (auto& entry : waiting_) {
            if (entry.announced) continue;
            entry.announced = true;
            // A person at a terminal hears of the first; a flood says nothing more.
            if (!voice.verbose && waiting_.size() > 1) continue;
            say(voice, "this window's code is spent; waiting " +
                           wait_text(std::chrono::ceil<milliseconds>(now.next_begins - Clock::now())) +
                           " for a fresh one (" + shared_.target.host + " port " + std::to_string(shared_.target.port) +
                           ")");
        }
    }

    void start(UniqueFd fd, std::string peer) {
        auto& session = sessions_.emplace_back();
        session.thread =
            std::thread([&session, &shared = shared_, fd = std::move(fd), peer = std::move(peer)]() mutable {
                serve_one(std::move(fd), peer, shared);
                session.done = true;
                const std::uint64_t one = 1;
                if (::write(shared.ended_fd, &one, sizeof one) != sizeof one) fatal("cannot wake the forward's loop");
            });
    }

    int poll_timeout() const {
        auto wake = Clock::now() + milliseconds{1000};
        for (const auto& entry : waiting_)
            if (!entry.spoke) wake = std::min(wake, entry.accepted + limits_.silent_limit);
        if (!waiting_.empty() && !reusing() && sessions_.size() < limits_.max_relayed)
            wake = std::min(wake, window_now(shared_.knocker).next_begins);
        const auto left = std::chrono::ceil<milliseconds>(wake - Clock::now()).count();
        return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
    }

    // A connection that ended before a word is gone; one with data is kept even
    // when its peer has half-closed (a request, then end of input).
    void watch_waiting(std::span<const pollfd> entries) {
        std::size_t index = 0;
        std::erase_if(waiting_, [&](Waiting& entry) {
            const short revents = entries[index++].revents;
            if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
            if (entry.spoke || (revents & (POLLIN | POLLRDHUP)) == 0) return false;
            return !listen_to(entry);
        });
    }

    // Whether the connection is still there; notes data that waits on it.
    static bool listen_to(Waiting& entry) {
        char byte = 0;
        const ssize_t got = ::recv(entry.fd.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) entry.spoke = true;
        return got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
    }

    void accept_new() {
        for (int round = 0; round < accepts_per_round; ++round) {
            UniqueFd local{::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)};
            if (!local) {
                // The peer may have gone between poll and accept. Out of
                // descriptors, the pending connection stays readable: leave it
                // for a second rather than spin, until relays have ended.
                if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR)
                    say(shared_.voice, "cannot accept a connection: " + os_error_text(errno));
                resting_ = errno == EMFILE || errno == ENFILE;
                return;
            }
            std::string peer = peer_text(local.get());
            if (waiting_.size() >= limits_.max_waiting && !make_room(peer)) continue;
            waiting_.push_back(Waiting{std::move(local), std::move(peer), Clock::now()});
        }
    }

    // Full: the oldest connection that has sent nothing gives way to the new
    // one. False when every waiting one has sent data: the new one is closed.
    bool make_room(const std::string& peer) {
        const std::string full = std::to_string(limits_.max_waiting) + " connections wait for a knock already";
        // Data may have come since the last poll; a connection gone meanwhile makes room at once.
        if (std::erase_if(waiting_, [](Waiting& entry) { return !entry.spoke && !listen_to(entry); }) > 0) return true;
        const auto silent = std::ranges::find_if(waiting_, [](const Waiting& entry) { return !entry.spoke; });
        if (silent == waiting_.end()) {
            shared_.notices.refused.say(shared_.voice,
                                        "connection from " + peer + " closed at once: " + full + " (--max-waiting)");
            return false;
        }
        shared_.notices.evicted.say(shared_.voice, "connection from " + silent->peer + " closed: " + full +
                                                       " (--max-waiting) and it had sent nothing");
        waiting_.erase(silent);
        return true;
    }

    UniqueFd listener_;
    const ForwardLimits& limits_;
    Shared& shared_;
    std::deque<Waiting> waiting_;
    std::list<Session> sessions_;
    std::optional<std::uint64_t> last_fresh_window_;  // of the latest knock sent without reuse
    bool resting_ = false;
};

}  // namespace

Outcome<void> serve_forward(UniqueFd listener, const ConnectTarget& target, const Knocker& knocker,
                            const ForwardLimits& limits, const Voice& voice) {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    UniqueFd signals{::signalfd(-1, &ending, SFD_CLOEXEC)};
    if (!signals) return fail(ExitStatus::failure, "cannot watch for signals: " + os_error_text(errno));
    // Readable once, for good: every knock and relay polls it and ends.
    UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
    UniqueFd ended{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (!stop || !ended) return fail(ExitStatus::failure, "cannot make an event descriptor: " + os_error_text(errno));
    const Voice session_voice{voice.err, voice.verbose, voice.announce_waits, stop.get()};
    Notices notices;
    Shared shared{target, knocker, session_voice, limits.silent_limit, ended.get(), notices};

    Outcome<void> outcome;
    {
        Loop loop{std::move(listener), limits, shared};
        outcome = loop.run(signals.get());
        const std::uint64_t one = 1;
        if (::write(stop.get(), &one, sizeof one) != sizeof one) fatal("cannot end the relays");
    }  // the loop closes what waits and joins every thread
    return outcome;
}

}  // namespace wicketry::knock
