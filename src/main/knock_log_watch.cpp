// One nflog reader for the knock log and for learning spent codes, read while the loop sleeps.
#include "main/knock_log_watch.hpp"

#include <cerrno>
#include <chrono>
#include <utility>

#include <wicketry/clock.hpp>

#include "base/log.hpp"
#include "install/port_plans.hpp"
#include "main/main_loop.hpp"
#include "nftables/knock_log.hpp"

namespace wicketry {

namespace {

// Errors about a group another program holds come again every pass until it lets go.
constexpr auto closed_log_interval = std::chrono::minutes(1);

}  // namespace

void KnockLogWatch::follow(const config::Config& config) {
    const bool wanted = install::knock_log(config) == nft::KnockLog::on;
    const bool turned_on = wanted && !logging_;
    logging_ = wanted;
    // The rules that log were made anew with the setting: their counters start again.
    if (turned_on) kernel_left_out_ = knocklog::KernelLeftOut();
    // Open for as long as the daemon runs: spent codes are learned whether the knock log is on or not.
    if (!reader_) open_reader();
}

void KnockLogWatch::open_reader() {
    const auto now = std::chrono::steady_clock::now();
    auto opened = knocklog::NflogReader::open(nft::knock_log_group);
    if (!opened) {
        const bool first = !closed_since_;
        if (first) closed_since_ = now;
        if (first || now - closed_logged_at_ >= closed_log_interval) {
            closed_logged_at_ = now;
            if (logging_)
                log::core().error("Unable to read the knock log: {}", opened.error().display());
            else
                log::core().error("Unable to learn spent knock codes as they are spent: {}", opened.error().display());
        }
        if (first && learning_change_) learning_change_(opened.error().display());
        return;
    }
    reader_ = std::move(*opened);
    if (!closed_since_) return;
    closed_since_.reset();
    log::core().info("Reading nflog group {} again: spent knock codes are learned as they are spent",
                     nft::knock_log_group);
    if (learning_change_) learning_change_(std::nullopt);
    unseen_ = true;
}

void KnockLogWatch::tell_unseen(SpentCodeListener& listener) {
    if (std::exchange(unseen_, false)) listener.relearn_spent();
}

void KnockLogWatch::warn_lost(const knocklog::ReaderError& error) {
    const auto told = lost_warnings_.allow(std::chrono::steady_clock::now());
    if (!told) return;
    if (told->held_back == 0)
        log::core().warn("Knock log events were lost: {}", error.display());
    else
        log::core().warn("Knock log events were lost: {} ({} more times in the last {} s)", error.display(),
                         told->held_back, told->since_last.count());
}

void KnockLogWatch::drain_pending(SpentCodeListener& listener) {
    tell_unseen(listener);
    if (reader_) drain(listener);
}

void KnockLogWatch::drain(SpentCodeListener& listener) {
    const auto drained = reader_->drain([this, &listener](const knocklog::KnockEvent& event) {
        const auto now = std::chrono::steady_clock::now();
        const bool spends = event.outcome == nft::KnockOutcome::admitted || event.outcome == nft::KnockOutcome::spent;
        if (spends && event.attempt) listener.learn_spent(event.port, event.attempt->sequence);
        if (event.outcome == nft::KnockOutcome::spent || !logging_) return;
        if (nft::logged_at_limited_rate(event.outcome) && kernel_left_out_.delivered(event.port, event.outcome))
            take_reading(event.port, event.outcome, now);
        if (attempts_.first_of_attempt(event, now) && limiter_.allow(event.port, event.outcome, now))
            log::core().info("{}", knocklog::describe(event));
    });
    listener.journal_learned();
    if (drained) return;
    if (drained.error().code == ENOBUFS) {
        // The kernel dropped what did not fit; the reader itself is fine.
        warn_lost(drained.error());
        listener.relearn_spent();
        return;
    }
    log::core().error("Stopped reading the knock log: {}", drained.error().display());
    reader_.reset();
    // Opened again at the next pass, and what was spent meanwhile read from the sets.
    closed_since_ = closed_logged_at_ = std::chrono::steady_clock::now();
    if (learning_change_) learning_change_(drained.error().display());
}

void KnockLogWatch::take_reading(std::uint16_t port, nft::KnockOutcome outcome,
                                 std::chrono::steady_clock::time_point now) {
    if (!counters_) return;
    const auto counter = counters_(port, outcome);
    if (!counter) return;
    const auto gap = kernel_left_out_.read(port, outcome, *counter, now);
    limiter_.add_left_out(port, outcome, gap.count, gap.since);
}

void KnockLogWatch::tell_left_out() {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [port, outcome] : kernel_left_out_.due(now)) take_reading(port, outcome, now);
    for (const auto& left_out : limiter_.due(now)) log::core().info("{}", knocklog::describe(left_out));
}

void KnockLogWatch::sleep_to_next_second(const config::Config& in_force, SpentCodeListener& listener) {
    follow(in_force);
    tell_unseen(listener);
    // Each event is handled as it arrives, so a spent code is on disk at once.
    // Should the reader fail, the rest of the second passes without it.
    wait_to_next_second(reader_ ? reader_->fd() : -1, [this, &listener] {
        drain(listener);
        return reader_.has_value();
    });
    if (reader_) tell_left_out();
}

}  // namespace wicketry
