#pragma once
// The daemon's side of the nflog group: one reader serves both the knock log
// (lines while the configuration in force asks for them) and the learning of
// spent codes (always: the packet path adds a spent code to its set without
// any notification, so the spending rule logs it). The sleep between passes
// is a wait on the reader's socket, so each event is handled as it comes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <wicketry/mac.hpp>

#include "config/config.hpp"
#include "knocklog/attempts.hpp"
#include "knocklog/kernel_left_out.hpp"
#include "knocklog/limiter.hpp"
#include "knocklog/reader.hpp"
#include "main/spent_code_listener.hpp"

namespace wicketry {

class KnockLogWatch {
public:
    // The counter of the rule that logs an outcome on a port, or none.
    using CounterReader = std::function<std::optional<std::uint64_t>(std::uint16_t, nft::KnockOutcome)>;

    // Told when learning stops (with the reason) and when it resumes (none).
    using LearningChange = std::function<void(const std::optional<std::string>& stopped)>;

    // Without `counters`, events the kernel's limit kept back go untold.
    explicit KnockLogWatch(CounterReader counters = {}, LearningChange learning_change = {})
        : counters_(std::move(counters)), learning_change_(std::move(learning_change)) {}

    // Turns the knock-log lines on or off as `config` says, and opens the
    // reader while it is not open: called every pass, so that learning
    // resumes as soon as another program lets go of the group. Until then an
    // ERROR at most once a minute; once it resumes, the spent sets are read
    // once (relearn_spent, at the next call that has a listener) for what was
    // spent meanwhile.
    void follow(const config::Config& config);

    bool reading() const { return reader_.has_value(); }

    // Follows `in_force`, then sleeps to the next whole second of the wall
    // clock, or until a signal asks for an exit or a reload, like
    // sleep_to_next_second, handing every event to `listener` as it arrives.
    void sleep_to_next_second(const config::Config& in_force, SpentCodeListener& listener);

    // Hands every event already waiting to `listener`, so that what was spent
    // is known before the firewall is repaired.
    void drain_pending(SpentCodeListener& listener);

private:
    void open_reader();
    // A lost-events warning at most every 10 s, with a count of the others.
    void warn_lost(const knocklog::ReaderError& error);
    void drain(SpentCodeListener& listener);
    void tell_unseen(SpentCodeListener& listener);
    void take_reading(std::uint16_t port, nft::KnockOutcome outcome, std::chrono::steady_clock::time_point now);
    // One line per port and outcome for the events left out of the log.
    void tell_left_out();

    CounterReader counters_;
    LearningChange learning_change_;
    bool logging_ = false;
    // The reader opened again after a time closed: what was spent meanwhile
    // is in the spent sets alone.
    bool unseen_ = false;
    // Since when the reader cannot be opened, and when that was last logged.
    std::optional<std::chrono::steady_clock::time_point> closed_since_;
    std::chrono::steady_clock::time_point closed_logged_at_;
    // A flood of spoofed SYNs can overflow the socket many times a second.
    knocklog::IntervalGate lost_warnings_;
    std::optional<knocklog::NflogReader> reader_;
    // A retransmitted SYN is logged with its first copy, not again.
    knocklog::AttemptFilter attempts_;
    knocklog::LogLimiter limiter_;
    knocklog::KernelLeftOut kernel_left_out_;
};

}  // namespace wicketry
