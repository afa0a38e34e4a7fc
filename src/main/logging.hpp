#pragma once
// Logging set-up: text lines "{date} {LEVEL} {target} - {message}" on standard
// output, flushed after every record, never coloured.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include "base/error.hpp"

namespace wicketry {

// 2024-05-01T12:00:07.123456789+02:00: the fraction with 0, 3, 6 or 9 digits
// (the fewest that show every non-zero digit), the offset as +HH:MM.
std::string format_timestamp(std::chrono::system_clock::time_point when, std::chrono::seconds utc_offset,
                             const std::tm& local);

// The same for the local time zone.
std::string format_local_timestamp(std::chrono::system_clock::time_point when);

// The whole line layout, for spdlog. With `priority_prefix` each line starts
// with its syslog priority in angle brackets (<3> error, <4> warning, <6> info,
// <7> debug), which journald takes as the record's priority.
class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool priority_prefix = false) : priority_prefix_(priority_prefix) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    bool priority_prefix_;
};

// Whether `journal_stream` (the value of JOURNAL_STREAM, "device:inode" in
// decimal, set by systemd) names the file with this device and inode number.
bool is_journal_stream(const char* journal_stream, std::uint64_t device, std::uint64_t inode);

// The one output: whole lines written to `output` with the line layout (with
// priorities when asked); a run of failed writes is reported once on `errors`.
std::shared_ptr<spdlog::sinks::sink> make_log_output(int output, int errors, bool priority_prefix = false);

// Installs the loggers of both targets with one stdout output; debug or info
// threshold. Lines carry priorities when standard output is the journal.
Result<void> set_up_logging(bool debug);

}  // namespace wicketry
