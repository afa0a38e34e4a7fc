#pragma once
// What the kernel's own rate limit kept out of the knock log. The rule that
// logs replays or refusals counts every packet before its limit, and the
// daemon sees only the logged ones: the counter's growth between two readings,
// less the events delivered meanwhile, is what never arrived. A counter starts
// at zero with its rule, which set-up or a reload made just before the daemon
// began to read the log: the first reading is taken from zero. Pure
// bookkeeping; the caller reads the counters, and starts anew with a new reader.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "nftables/knock_log.hpp"

namespace wicketry::knocklog {

class KernelLeftOut {
public:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<std::uint16_t, nft::KnockOutcome>;

    // Counters are read at most once per `interval` for each port and outcome.
    explicit KernelLeftOut(std::chrono::seconds interval = std::chrono::seconds(10));

    // Notes an event the kernel delivered. True when its counter has never
    // been read: read it now, while what it counted is still small.
    bool delivered(std::uint16_t port, nft::KnockOutcome outcome);

    // The counters to read: those with events delivered since a reading an
    // interval old or older.
    std::vector<Key> due(Clock::time_point now) const;

    struct Gap {
        std::uint64_t count = 0;
        Clock::time_point since;  // when the reading before was taken
        bool operator==(const Gap&) const = default;
    };
    // Takes a reading of the counter: the events it counted and the daemon
    // did not receive since the reading before (the first: since zero, now).
    Gap read(std::uint16_t port, nft::KnockOutcome outcome, std::uint64_t counter, Clock::time_point now);

private:
    struct Reading {
        std::optional<std::uint64_t> counter;
        Clock::time_point at;
        std::uint64_t delivered = 0;  // since `at`, or since the start
    };

    std::chrono::seconds interval_;
    std::map<Key, Reading> readings_;
};

}  // namespace wicketry::knocklog
