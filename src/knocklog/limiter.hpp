#pragma once
// How many log lines each port's knock events may take: a burst, then a few a
// second for each port and outcome; the events left out are counted and told
// in one summary line per port and outcome once they have been gathered for
// an interval. Pure bookkeeping on a clock the caller passes in.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nftables/knock_log.hpp"

namespace wicketry::knocklog {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `per_second` lines a second after a burst of `burst`; summaries at most
    // once per `interval` for each port and outcome.
    explicit LogLimiter(unsigned per_second = 5, unsigned burst = 10,
                        std::chrono::seconds interval = std::chrono::seconds(10));

    // Whether an event may take a line now; when not, it is counted as left out.
    bool allow(std::uint16_t port, nft::KnockOutcome outcome, Clock::time_point now);

    // Events left out before they reached the daemon (the kernel's own limit),
    // gathered from `since` on.
    void add_left_out(std::uint16_t port, nft::KnockOutcome outcome, std::uint64_t count, Clock::time_point since);

    struct LeftOut {
        std::uint16_t port = 0;
        nft::KnockOutcome outcome = nft::KnockOutcome::admitted;
        std::uint64_t count = 0;
        bool operator==(const LeftOut&) const = default;
    };
    // The counts gathered for at least an interval, each once; forgotten then.
    std::vector<LeftOut> due(Clock::time_point now);

private:
    using Key = std::pair<std::uint16_t, nft::KnockOutcome>;
    struct Bucket {
        double tokens = 0;
        Clock::time_point refilled;
    };
    struct Pending {
        std::uint64_t count = 0;
        Clock::time_point since;
    };

    double per_second_;
    double burst_;
    std::chrono::seconds interval_;
    std::map<Key, Bucket> buckets_;
    std::map<Key, Pending> pending_;
};

// A warning that can come many times a second (the socket overflowing under
// a flood): the first is told at once, then at most one an interval, each
// with how many were held back before it.
class IntervalGate {
public:
    using Clock = std::chrono::steady_clock;
    explicit IntervalGate(std::chrono::seconds interval = std::chrono::seconds(10)) : interval_(interval) {}

    struct Told {
        std::uint64_t held_back = 0;
        // Since the last one told; zero for the first.
        std::chrono::seconds since_last{0};
    };
    // Whether to tell this one, or hold it back and count it.
    std::optional<Told> allow(Clock::time_point now);

private:
    std::chrono::seconds interval_;
    std::optional<Clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

// "Knock log: 3 replayed knocks refused on port 22 were not logged (rate limit)".
std::string describe(const LogLimiter::LeftOut& left_out);

}  // namespace wicketry::knocklog
