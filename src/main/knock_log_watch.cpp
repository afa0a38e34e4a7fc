#include "main/knock_log_watch.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include <wicketry/clock.hpp>

#include "base/log.hpp"
#include "main/main_loop.hpp"
#include "nftables/knock_log.hpp"

namespace wicketry {

void KnockLogWatch::follow(const config::Config& config) {
    const bool wanted = config::log_knocks(config);
    const bool turned_on = wanted && !logging_;
    logging_ = wanted;
    // Open for as long as the daemon runs: spent codes are learned whatever log_knocks says.
    if (reader_ || (tried_ && !turned_on)) return;
    tried_ = true;
    auto opened = knocklog::NflogReader::open(nft::knock_log_group);
    if (!opened) {
        if (wanted)
            log::core().error("Unable to read the knock log: {}", opened.error().display());
        else
            log::core().error("Unable to learn spent knock codes as they are spent: {}", opened.error().display());
        return;
    }
    reader_ = std::move(*opened);
}

void KnockLogWatch::drain_pending() {
    if (reader_) drain();
}

void KnockLogWatch::drain() {
    const auto drained = reader_->drain([this](const knocklog::KnockEvent& event) {
        const bool spends = event.outcome == nft::KnockOutcome::admitted || event.outcome == nft::KnockOutcome::spent;
        if (spends && event.attempt && spent_) spent_(event.port, event.attempt->sequence);
        if (event.outcome == nft::KnockOutcome::spent || !logging_) return;
        if (attempts_.first_of_attempt(event, std::chrono::steady_clock::now()))
            log::core().info("{}", knocklog::describe(event));
    });
    if (drained) return;
    if (drained.error().code == ENOBUFS) {
        // The kernel dropped what did not fit; the reader itself is fine.
        log::core().warn("Knock log events were lost: {}", drained.error().display());
        if (lost_) lost_();
        return;
    }
    log::core().error("Stopped reading the knock log: {}", drained.error().display());
    reader_.reset();
}

void KnockLogWatch::sleep_to_next_second() {
    if (!reader_) {
        wicketry::sleep_to_next_second();
        return;
    }
    using namespace std::chrono;
    const auto millis = static_cast<std::uint64_t>(1000 - epoch_millis() % 1000);
    const auto deadline = steady_clock::now() + milliseconds(millis);
    while (true) {
        const auto left = duration_cast<nanoseconds>(deadline - steady_clock::now());
        if (left <= nanoseconds::zero()) return;
        const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                               static_cast<long>(left.count() % 1'000'000'000)};
        // A signal does not cut the wait short: the loop goes on to the deadline.
        // Should the reader fail, the rest of the second passes without it.
        if (!reader_) {
            ::ppoll(nullptr, 0, &timeout, nullptr);
            continue;
        }
        pollfd watched{reader_->fd(), POLLIN, 0};
        if (::ppoll(&watched, 1, &timeout, nullptr) > 0) drain();
    }
}

}  // namespace wicketry
