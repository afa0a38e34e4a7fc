// Per-port, per-outcome rates of knock log lines, and the summaries of what was left out.
#include "knocklog/limiter.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wicketry::knocklog {

LogLimiter::LogLimiter(unsigned per_second, unsigned burst, std::chrono::seconds interval)
    : per_second_(per_second), burst_(burst), interval_(interval) {}

// A token bucket for each port and outcome. With the defaults, ten events at the same moment pass
// and the eleventh is counted as left out; 0.2 s later one token is back and one more line may go.
bool LogLimiter::allow(std::uint16_t port, nft::KnockOutcome outcome, Clock::time_point now) {
    const Key key{port, outcome};
    // An existing bucket is left as it is; a new one starts full, so the first events of a port
    // get the whole burst.
    auto [at, made] = buckets_.try_emplace(key, Bucket{burst_, now});
    auto& bucket = at->second;
    if (!made) {
        const std::chrono::duration<double> passed = now - bucket.refilled;
        // Time that runs backwards adds nothing, and a long pause never saves up more than one
        // burst.
        bucket.tokens = std::min(burst_, bucket.tokens + std::max(0.0, passed.count()) * per_second_);
        // Never moved back, or the same stretch of time would be credited twice.
        bucket.refilled = std::max(bucket.refilled, now);
    }
    if (bucket.tokens >= 1) {
        bucket.tokens -= 1;
        return true;
    }
    add_left_out(port, outcome, 1, now);
    return false;
}

void LogLimiter::add_left_out(std::uint16_t port, nft::KnockOutcome outcome, std::uint64_t count,
                              Clock::time_point since) {
    // A zero count must not open an entry, or `due` would report that 0 events were left out.
    if (count == 0) return;
    auto [at, made] = pending_.try_emplace(Key{port, outcome}, Pending{0, since});
    at->second.count += count;
    // The earliest start is kept, so the interval runs from the first event left out and a steady
    // flood cannot put its summary off.
    at->second.since = std::min(at->second.since, since);
}

// Entries younger than the interval stay and go on gathering. Nothing is returned unless the
// caller asks, so this has to be called regularly.
std::vector<LogLimiter::LeftOut> LogLimiter::due(Clock::time_point now) {
    std::vector<LeftOut> ready;
    for (auto at = pending_.begin(); at != pending_.end();) {
        if (now - at->second.since < interval_) {
            ++at;
            continue;
        }
        ready.push_back({at->first.first, at->first.second, at->second.count});
        at = pending_.erase(at);
    }
    // A full bucket is the same as none: the map holds only ports in use.
    std::erase_if(buckets_, [&](const auto& entry) {
        // The refill is worked out without storing it: an empty bucket at 5 a second with a burst
        // of 10 is full after 2 s and can go. Counts left out live in pending_ and are not
        // touched.
        const std::chrono::duration<double> passed = now - entry.second.refilled;
        return entry.second.tokens + passed.count() * per_second_ >= burst_;
    });
    return ready;
}

std::string describe(const LogLimiter::LeftOut& left_out) {
    const bool one = left_out.count == 1;
    const char* what = "";
    switch (left_out.outcome) {
        case nft::KnockOutcome::admitted:
            what = one ? "knock admitted" : "knocks admitted";
            break;
        case nft::KnockOutcome::replayed:
            what = one ? "replayed knock refused" : "replayed knocks refused";
            break;
        case nft::KnockOutcome::refused:
            what = one ? "connection without a valid knock refused" : "connections without a valid knock refused";
            break;
        case nft::KnockOutcome::reused:
            what = one ? "knock admitted again from the knocking address"
                       : "knocks admitted again from the knocking address";
            break;
        case nft::KnockOutcome::spent:  // never logged, so never left out
            what = one ? "code spent" : "codes spent";
            break;
    }
    return fmt::format("Knock log: {} {} on port {} {} not logged (rate limit)", left_out.count, what, left_out.port,
                       one ? "was" : "were");
}

// Held-back calls leave last_ alone, so a steady stream is still told once an interval. With 10 s
// and calls at 0, 3, 6 and 10 s, the first is told with 0 held back and the last with 2 held back
// over 10 s.
std::optional<IntervalGate::Told> IntervalGate::allow(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
        ++held_back_;
        return std::nullopt;
    }
    // Built before the two resets below, which would wipe what it reports.
    const Told told{held_back_,
                    last_ ? std::chrono::duration_cast<std::chrono::seconds>(now - *last_) : std::chrono::seconds(0)};
    last_ = now;
    held_back_ = 0;
    return told;
}

}  // namespace wicketry::knocklog
