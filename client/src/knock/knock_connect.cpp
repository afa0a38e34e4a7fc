// Knocking and connecting, one attempt per address, each with the code of a window not yet used.
#include "knock/knock_connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "knock/address_list.hpp"
#include "knock/knock_socket.hpp"
#include "knock/knock_window.hpp"

namespace wicketry::knock {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* stopped_message = "stopped before the connection was made";

// Writes whole seconds without a fraction and others without trailing zeros: 2000 ms gives "2 s",
// 1500 ms "1.5 s".
std::string seconds_text(milliseconds duration) {
    const auto ms = duration.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 keeps the leading zeros of the fraction: for 2050 ms, 1050 becomes "050" and
        // then "05", so the text is "2.05 s" and not "2.5 s". The remainder is not 0 here, so a
        // digit is left when the zeros are gone.
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.ends_with('0')) fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

std::string no_answer_text(milliseconds timeout) {
    return "no answer within " + seconds_text(timeout) +
           " (the knock was dropped: wrong key or period, clock off, host unreachable, or this window's code "
           "already used: a code can open only one connection per key and window)";
}

void say(const Voice& voice, const std::string& line) { voice.err << "wicketry-knock: " + line + "\n" << std::flush; }

// Milliseconds from now until epoch millisecond `at`, 0 when it is past.
milliseconds until(uint128 at) {
    const uint128 now = epoch_millis();
    // The comparison comes first because the type is unsigned: subtracting a later now would wrap
    // to a huge wait.
    return milliseconds{at > now ? static_cast<std::int64_t>(at - now) : 0};
}

// False when the stop descriptor became readable first.
bool pause(milliseconds wait, int stop_fd) {
    // The end is fixed once, so a poll() cut short by a signal resumes with the time that is left
    // and does not start the wait over.
    const auto end = Clock::now() + wait;
    for (;;) {
        // Rounded up, since a remainder below 1 ms would otherwise become 0 and end the wait
        // early.
        const auto left = std::chrono::ceil<milliseconds>(end - Clock::now());
        if (left.count() <= 0) return true;
        // poll() skips a negative descriptor, so with stop_fd at -1 this is a plain sleep.
        pollfd entry{stop_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return false;
    }
}

// How one wait ended. Only answered says something about the connect itself; window_ended is no
// failure but tells knock_from to look for a newer code.
struct Awaited {
    enum { answered, no_answer, window_ended, stopped } kind;
    std::string failure;  // answered: the connect's error text, empty on success
};

// Waits for a non-blocking connect() until the deadline or the window's end.
Awaited await_connect(int fd, Clock::time_point deadline, uint128 window_end, int stop_fd) {
    // Two clocks are at work: the deadline is on the steady clock, so setting the system time does
    // not stretch the timeout, while the window's end is in epoch time because the codes follow
    // it. The deadline is tested first, so no_answer wins when both have passed.
    for (;;) {
        const auto to_deadline = std::chrono::ceil<milliseconds>(deadline - Clock::now());
        if (to_deadline.count() <= 0) return {Awaited::no_answer, {}};
        const milliseconds to_edge = until(window_end);
        if (to_edge.count() <= 0) return {Awaited::window_ended, {}};
        std::array<pollfd, 2> entries{{{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}}};
        // Sleeps until the nearer of the two limits. On a timeout both revents stay 0, and the
        // tests at the top of the loop decide which limit it was.
        const int ready =
            ::poll(entries.data(), entries.size(), static_cast<int>(std::min(to_deadline, to_edge).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return {Awaited::answered, os_error_text(errno)};
        // Looked at before the socket, so a stop wins even when the connection is ready in the
        // same moment.
        if (entries[1].revents != 0) return {Awaited::stopped, {}};
        if (entries[0].revents == 0) continue;
        // A finished connect() wakes poll() whether it succeeded or was refused; SO_ERROR tells
        // which, with 0 for success.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return {Awaited::answered, os_error_text(errno)};
        return {Awaited::answered, error == 0 ? std::string{} : os_error_text(error)};
    }
}

// connect() failed before any SYN could leave this host.
bool failed_locally(int error) {
    // With these errors the code was never seen by the server, so knock_from may return it to the
    // record. For other errors the code counts as spent.
    return error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL || error == EAFNOSUPPORT;
}

// One address's whole attempt: take_and_wait() gets a window from the shared record and sleeps
// until it begins, then knock_from() sends the SYN and stays with it across window edges. run()
// does this once, and a second time with a fresh code when a reused one went unanswered. It holds
// references to its arguments, which must outlive it.
class AddressKnock {
public:
    AddressKnock(const ConnectTarget& target, const Knocker& knocker, const Voice& voice,
                 const std::vector<std::string>& host_addresses, const addrinfo& address, std::string where)
        : target_(target),
          knocker_(knocker),
          voice_(voice),
          host_addresses_(host_addresses),
          address_(address),
          where_(std::move(where)),
          use_{target.port, knocker.period, knocker.key_id} {}

    Outcome<UniqueFd> run() {
        auto first = take_and_wait(reusing());
        if (!first) return std::unexpected(std::move(first.error()));
        auto connected = knock_from(*first);
        // reuse_unanswered_ is set only when the short reuse limit ran out, so a refusal, a stop
        // or an ordinary timeout is returned as it is and not tried again.
        if (connected || !reuse_unanswered_) return connected;
        // A reused code went unanswered: this server drops it. A fresh code, as without --reuse.
        if (!knocker_.reuse.refused.exchange(true))
            say(voice_, "no answer within " + seconds_text(reuse_answer_limit) + " to a code sent again to " + where_ +
                            " port " + std::to_string(target_.port) +
                            ": the server seems not to admit a code again from the same address "
                            "(reuse_from_source); using fresh codes from now on");
        auto fresh = take_and_wait(false);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        return knock_from(*fresh);
    }

private:
    // The window whose code a knock at epoch millisecond `at` carries.
    std::uint64_t window_at(uint128 at) const {
        // Epoch milliseconds are cut to seconds first. With period 30 and lag 2, 301999 ms is
        // knock time 299 in window 9, and 302000 ms is knock time 300 in window 10.
        return window_index(knock_time(static_cast<std::uint64_t>(at / 1000), knocker_.lag), knocker_.period);
    }
    // The epoch millisecond from which the knock time lies in `window`.
    uint128 window_begin(std::uint64_t window) const {
        // The inverse of window_at(): with period 30 and lag 2, window 10 begins at (300 + 2) *
        // 1000 = 302000 ms. The 128-bit product leaves room for large windows and periods.
        return (uint128{window} * knocker_.period + knocker_.lag) * 1000;
    }

    // Read anew for each take, so a refusal seen by another connection sharing the ReuseSeen
    // counts here from the next take on.
    bool reusing() const { return target_.reuse && !knocker_.reuse.refused.load(); }

    // The first window whose code may be sent, waited for when it lies ahead.
    Outcome<WindowTaken> take_and_wait(bool reuse) {
        const uint128 now = epoch_millis();
        const std::uint64_t current = window_at(now);
        // The range is open upwards, so when the current code is spent the record can hand out a
        // later window. It is taken before the wait, which keeps other knocks from choosing the
        // same one meanwhile.
        auto taken = take(current, UINT64_MAX, now, reuse);
        if (!taken) return fail(ExitStatus::failure, "no window with an unused code is left");
        if (taken->window > current) {
            const milliseconds wait = until(window_begin(taken->window));
            if (voice_.announce_waits || voice_.verbose)
                say(voice_, "this window's code is spent; waiting " + wait_text(wait) + " for a fresh one (" + where_ +
                                " port " + std::to_string(target_.port) + ")");
            if (!pause(wait, voice_.stop_fd)) return fail(ExitStatus::failure, stopped_message);
        }
        return *taken;
    }

    std::optional<WindowTaken> take(std::uint64_t first, std::uint64_t last, uint128 now, bool reuse) {
        const WindowWanted wanted{use_, host_addresses_, where_, first, last, reuse};
        return knocker_.record.take(wanted, knock_time(static_cast<std::uint64_t>(now / 1000), knocker_.lag));
    }

    void give_back(const WindowTaken& taken) {
        // A window that was not added by this take was in the record already, for an earlier
        // knock; removing it would make a code that has been sent look unused.
        if (!taken.added) return;
        knocker_.record.give_back(UsedWindow{where_, use_, taken.window}, knock_time(epoch_seconds(), knocker_.lag));
    }

    Outcome<UniqueFd> knock_from(WindowTaken taken) {
        // A reused code that the server does not admit is dropped: no answer comes.
        const bool reused = !taken.added;
        // Set once for all SYNs of this call: a new code at a window edge does not extend the
        // time. With a timeout of 10 s a reused code gets 2 s; with a timeout of 1 s it gets 1 s.
        const auto deadline = Clock::now() + (reused ? std::min(target_.timeout, reuse_answer_limit) : target_.timeout);
        uint128 window_end = window_begin(taken.window + 1);
        UniqueFd socket;
        for (bool new_code = true;;) {
            if (new_code) {
                // sequence_at() takes a time and not an index, so the window's first second is
                // passed: window 10 with period 30 gives 300.
                const KnockCode isn = knocker_.mac.sequence_at(taken.window * knocker_.period);
                if (voice_.verbose)
                    say(voice_, "connecting to " + where_ + " port " + std::to_string(target_.port) +
                                    " with knock code " + std::to_string(isn));
                auto opened = open_knock_socket(address_.ai_family, isn);
                if (!opened) {
                    // No SYN went out, so the code is still unused and the next attempt can have
                    // it.
                    give_back(taken);
                    return std::unexpected(std::move(opened.error()));
                }
                socket = std::move(*opened);
                if (::connect(socket.get(), address_.ai_addr, address_.ai_addrlen) == 0) return socket;
                if (errno != EINPROGRESS) {
                    // Saved before give_back(), whose own system calls may change errno.
                    const int error = errno;
                    if (failed_locally(error)) give_back(taken);
                    return fail(ExitStatus::failure, os_error_text(error));
                }
            }
            const Awaited awaited = await_connect(socket.get(), deadline, window_end, voice_.stop_fd);
            switch (awaited.kind) {
                case Awaited::answered:
                    if (awaited.failure.empty()) return socket;
                    return fail(ExitStatus::failure, awaited.failure);
                case Awaited::no_answer:
                    // When the timeout is no longer than the reuse limit, the user's whole time is
                    // used up, so the attempt ends here without a fallback to a fresh code.
                    if (reused && reuse_answer_limit < target_.timeout) {
                        reuse_unanswered_ = true;
                        return fail(ExitStatus::failure, "a code sent again was not answered");
                    }
                    return fail(ExitStatus::failure, no_answer_text(target_.timeout));
                case Awaited::stopped:
                    return fail(ExitStatus::failure, stopped_message);
                case Awaited::window_ended:
                    break;
            }
            // The code in flight is stale now: the next window's, if no other
            // knock of this user has it, gets a SYN of its own.
            const uint128 now = epoch_millis();
            // Computed from the clock and not as the old window plus one, since more than one edge
            // may have passed during the wait.
            const std::uint64_t current = window_at(now);
            // Asks for the current window alone, as a later one would mean another wait. If its
            // code is taken, new_code turns false and the SYN already in flight keeps waiting,
            // until the deadline or the next edge, where this is tried again.
            auto fresh = take(current, current, now, reusing());
            new_code = fresh.has_value();
            if (fresh) taken = *fresh;
            window_end = window_begin(current + 1);
        }
    }

    const ConnectTarget& target_;
    const Knocker& knocker_;
    const Voice& voice_;
    const std::vector<std::string>& host_addresses_;
    const addrinfo& address_;
    const std::string where_;
    const KeyUse use_;
    bool reuse_unanswered_ = false;
};

bool stop_requested(int stop_fd) {
    pollfd entry{stop_fd, POLLIN, 0};
    // A timeout of 0 makes this a look without waiting.
    return stop_fd >= 0 && ::poll(&entry, 1, 0) > 0;
}

}  // namespace

std::string wait_text(milliseconds wait) {
    // Adding 99 before the division rounds up: 27310 ms gives 27409 / 100 = 274 tenths, "27.4 s".
    // Negative waits count as 0.
    const auto tenths = (std::max<std::int64_t>(wait.count(), 0) + 99) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

Outcome<UniqueFd> knock_connect(const ConnectTarget& target, const Knocker& knocker, const Voice& voice) {
    auto addresses = resolve(target.host, target.port, target.family);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    // All addresses are collected before the first knock because each take from the record is
    // given the host's full list. The second loop walks the same chain, so index stays in step
    // with it.
    std::vector<std::string> host_addresses;
    for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next)
        host_addresses.push_back(address_text(*address));

    std::string failures;
    std::size_t index = 0;
    for (const addrinfo* address = addresses->get(); address != nullptr; address = address->ai_next, ++index) {
        const std::string& where = host_addresses[index];
        auto socket = AddressKnock{target, knocker, voice, host_addresses, *address, where}.run();
        if (socket) return socket;
        // A missing privilege would fail for the next address too, and after a stop no further
        // address may be tried. The single error is returned without the summary below.
        if (socket.error().status == ExitStatus::no_privilege || stop_requested(voice.stop_fd))
            return std::unexpected(std::move(socket.error()));
        // Builds one line, such as "cannot connect to HOST port 22: ADDRESS1: reason; ADDRESS2:
        // reason".
        failures += (failures.empty() ? ": " : "; ") + where + ": " + socket.error().message;
    }
    return fail(ExitStatus::failure,
                "cannot connect to " + target.host + " port " + std::to_string(target.port) + failures);
}

}  // namespace wicketry::knock
