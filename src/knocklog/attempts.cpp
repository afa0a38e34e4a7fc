// Telling a retransmitted SYN from a new connection attempt.
#include "knocklog/attempts.hpp"

#include <fmt/format.h>

namespace wicketry::knocklog {

AttemptFilter::AttemptFilter(std::chrono::seconds window, std::size_t capacity)
    : window_(window), capacity_(capacity) {}

bool AttemptFilter::first_of_attempt(const KnockEvent& event, Clock::time_point now) {
    if (!event.attempt) return true;
    // seen_ and order_ hold the same keys, so they must shrink together.
    const auto forget_oldest = [this] {
        seen_.erase(order_.front().second);
        order_.pop_front();
    };
    while (!order_.empty() && now - order_.front().first >= window_) forget_oldest();
    auto key =
        fmt::format("{} {} {} {}", event.port, event.source, event.attempt->source_port, event.attempt->sequence);
    // A copy does not renew the entry: with the default window, one 129 s after the first is
    // dropped, one at 130 s counts as new.
    if (seen_.contains(key)) return false;
    if (order_.size() >= capacity_) forget_oldest();
    // The insert copies the key, so it must precede the move below.
    seen_.insert(key);
    order_.emplace_back(now, std::move(key));
    return true;
}

}  // namespace wicketry::knocklog
