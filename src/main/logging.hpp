#pragma once
// Logging set-up: text lines "{date} {LEVEL} {target} - {message}" on standard
// output, flushed after every record, never coloured.

#include <chrono>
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

// The whole line layout, for spdlog.
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// The one output: whole lines written to `output` with the line layout; a
// run of failed writes is reported once on `errors`.
std::shared_ptr<spdlog::sinks::sink> make_log_output(int output, int errors);

// Installs the loggers of both targets with one stdout output; debug or info threshold.
Result<void> set_up_logging(bool debug);

}  // namespace wicketry
