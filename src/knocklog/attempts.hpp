#pragma once
// One log line per connection attempt: a client whose SYN-ACK is slow or lost
// sends its SYN again (Linux: up to six times in about two minutes), and each
// copy reaches the port chain. The second copy of an admitted knock meets the
// spent set; it is the same attempt, not a replay.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

#include "knocklog/event.hpp"

namespace wicketry::knocklog {

class AttemptFilter {
public:
    using Clock = std::chrono::steady_clock;

    // `window`: how long a SYN counts as a copy of an earlier one;
    // `capacity`: how many attempts are remembered (the oldest go first).
    explicit AttemptFilter(std::chrono::seconds window = std::chrono::seconds(130), std::size_t capacity = 4096);

    // False for a SYN of an attempt seen within the window: same port, source
    // address, source port and sequence number. An event without a readable
    // attempt is always new.
    bool first_of_attempt(const KnockEvent& event, Clock::time_point now);

private:
    std::chrono::seconds window_;
    std::size_t capacity_;
    std::deque<std::pair<Clock::time_point, std::string>> order_;  // oldest first
    std::unordered_set<std::string> seen_;
};

}  // namespace wicketry::knocklog
