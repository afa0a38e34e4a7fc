#pragma once
// The daemon's side of the knock log: holds the reader while the
// configuration in force asks for it, and turns the sleep between passes
// into a wait on the reader's socket, so each event is logged as it comes.

#include <cstdint>
#include <functional>
#include <optional>

#include "config/config.hpp"
#include "knocklog/attempts.hpp"
#include "knocklog/kernel_left_out.hpp"
#include "knocklog/limiter.hpp"
#include "knocklog/reader.hpp"

namespace wicketry {

class KnockLogWatch {
public:
    // The counter of the rule that logs an outcome on a port, or none.
    using CounterReader = std::function<std::optional<std::uint64_t>(std::uint16_t, nft::KnockOutcome)>;

    // Without `counters`, events the kernel's limit kept back go untold.
    explicit KnockLogWatch(CounterReader counters = {}) : counters_(std::move(counters)) {}

    // Opens the reader when `config` turns log_knocks on and closes it when
    // it turns it off. A failure to open is logged once and not retried
    // until log_knocks is turned off and on again: the ruleset then counts
    // and logs as configured, and only the daemon's log lines are missing.
    void follow(const config::Config& config);

    bool reading() const { return reader_.has_value(); }

    // Sleeps to the next whole second of the wall clock, like
    // sleep_to_next_second, logging every knock event that arrives meanwhile.
    void sleep_to_next_second();

private:
    void drain();
    void take_reading(std::uint16_t port, nft::KnockOutcome outcome, std::chrono::steady_clock::time_point now);
    // One line per port and outcome for the events left out of the log.
    void tell_left_out();

    CounterReader counters_;

    bool wanted_ = false;
    std::optional<knocklog::NflogReader> reader_;
    // A retransmitted SYN is logged with its first copy, not again.
    knocklog::AttemptFilter attempts_;
    knocklog::LogLimiter limiter_;
    knocklog::KernelLeftOut kernel_left_out_;
};

}  // namespace wicketry
