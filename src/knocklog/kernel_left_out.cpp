// The events the kernel's limit kept back, from the logging rule's counter.
#include "knocklog/kernel_left_out.hpp"

namespace wicketry::knocklog {

KernelLeftOut::KernelLeftOut(std::chrono::seconds interval) : interval_(interval) {}

bool KernelLeftOut::delivered(std::uint16_t port, nft::KnockOutcome outcome) {
    auto& reading = readings_[Key{port, outcome}];
    ++reading.delivered;
    return !reading.counter;
}

std::vector<KernelLeftOut::Key> KernelLeftOut::due(Clock::time_point now) const {
    std::vector<Key> keys;
    for (const auto& [key, reading] : readings_)
        if (reading.counter && reading.delivered > 0 && now - reading.at >= interval_) keys.push_back(key);
    return keys;
}

KernelLeftOut::Gap KernelLeftOut::read(std::uint16_t port, nft::KnockOutcome outcome, std::uint64_t counter,
                                       Clock::time_point now) {
    auto& reading = readings_[Key{port, outcome}];
    // A counter below the last reading belongs to a rule made anew (reload, repair): it counts from zero.
    const auto before = reading.counter && counter >= *reading.counter ? *reading.counter : 0;
    const auto counted = counter - before;
    const Gap gap{counted > reading.delivered ? counted - reading.delivered : 0, reading.counter ? reading.at : now};
    reading = Reading{counter, now, 0};
    return gap;
}

}  // namespace wicketry::knocklog
