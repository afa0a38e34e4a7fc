#pragma once
// The daemon's side of the knock log: holds the reader while the
// configuration in force asks for it, and turns the sleep between passes
// into a wait on the reader's socket, so each event is logged as it comes.

#include <optional>

#include "config/config.hpp"
#include "knocklog/attempts.hpp"
#include "knocklog/reader.hpp"

namespace wicketry {

class KnockLogWatch {
public:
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

    bool wanted_ = false;
    std::optional<knocklog::NflogReader> reader_;
    // A retransmitted SYN is logged with its first copy, not again.
    knocklog::AttemptFilter attempts_;
};

}  // namespace wicketry
