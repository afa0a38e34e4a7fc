// Setting up the daemon's log: plain lines on standard output, flushed after each.
#include "main/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/error_sources.hpp"
#include "base/log.hpp"
#include "sys/write.hpp"

namespace wicketry {
namespace {

// Turns each spdlog record into text and writes it straight to a descriptor. set_up_logging builds
// one sink, shared by the loggers of both targets, and then registers those loggers with spdlog.
// From there a record passes from its logger to ReportingSink, which has LineFormatter lay it out
// before writing it. Whether lines carry a priority is settled once, at set-up, by comparing
// standard output with JOURNAL_STREAM. The sink's mutex is a null one, so the loggers must not be
// used from two threads at once.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        default:
            return "ERROR";
    }
}

// syslog(3) priorities.
int priority(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return 7;
        case spdlog::level::info:
            return 6;
        case spdlog::level::warn:
            return 4;
        default:
            return 3;
    }
}

// The variable is inherited even by a process whose output was redirected, so its presence proves
// nothing: device and inode must match too. If fstat fails, lines go out without priorities.
bool stdout_is_journal() {
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0) return false;
    return is_journal_stream(std::getenv("JOURNAL_STREAM"), output.st_dev, output.st_ino);
}

// Expects 0 to 999,999,999. The coarser unit is tested first, since a multiple of a million is
// also one of a thousand: 120,000,000 gives ".120", 1,500,000 gives ".001500".
std::string fraction(std::int64_t nanos) {
    if (nanos == 0) return "";
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

// Writes each line to a descriptor in full. A line that cannot be written is
// lost, but not silently: the first failure of a run of failures is reported
// on the error descriptor, and the next successful line ends the run.
class ReportingSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    ReportingSink(int output, int errors) : output_(output), errors_(errors) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (sys::write_all(output_, std::string_view(line.data(), line.size()))) {
            failing_ = false;
            return;
        }
        // Taken before formatting the report, which could overwrite errno.
        const int error = errno;
        if (failing_) return;
        failing_ = true;
        const auto report = fmt::format("Unable to write to the log: {}; lines are lost until writing works again\n",
                                        OsError{error}.display());
        (void)sys::write_all(errors_, report);
    }
    // Nothing to do: sink_it_ hands each line to the descriptor and keeps no buffer.
    void flush_() override {}

private:
    int output_;
    int errors_;
    bool failing_ = false;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_log_output(int output, int errors, bool priority_prefix) {
    auto sink = std::make_shared<ReportingSink>(output, errors);
    sink->set_formatter(std::make_unique<LineFormatter>(priority_prefix));
    return sink;
}

// Only the fraction comes from `when`; date and time come from `local`, so both must describe the
// same instant.
std::string format_timestamp(std::chrono::system_clock::time_point when, std::chrono::seconds utc_offset,
                             const std::tm& local) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    // floor rounds down even before 1970, so the fraction is never negative: -0.25 s floors to -1
    // s and leaves 750,000,000.
    auto nanos = duration_cast<nanoseconds>(since_epoch - floor<seconds>(since_epoch)).count();
    const auto offset = utc_offset.count();
    // The sign is printed separately, so the divisions need a positive value: -12600 s becomes
    // '-', 3 and 30, printed as -03:30.
    const auto magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction(nanos),
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_local_timestamp(std::chrono::system_clock::time_point when) {
    // Floored as in format_timestamp, so that the second and its fraction agree.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return format_timestamp(when, std::chrono::seconds(local.tm_gmtoff), local);
}

bool is_journal_stream(const char* journal_stream, std::uint64_t device, std::uint64_t inode) {
    if (journal_stream == nullptr) return false;
    const std::string_view text(journal_stream);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto number = [](std::string_view digits, std::uint64_t& value) {
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first non-digit, so the end check refuses "12x", and a second
        // colon in the inode part; a number too large for 64 bits sets the error.
        return error == std::errc{} && end == digits.data() + digits.size() && !digits.empty();
    };
    std::uint64_t named_device = 0, named_inode = 0;
    return number(text.substr(0, colon), named_device) && number(text.substr(colon + 1), named_inode) &&
           named_device == device && named_inode == inode;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const auto line = fmt::format("{} {} {} - {}\n", format_local_timestamp(msg.time), level_name(msg.level),
                                  msg.logger_name, msg.payload);
    if (!priority_prefix_) {
        dest.append(line.data(), line.data() + line.size());
        return;
    }
    // The journal makes a record of every line: each carries the priority.
    const auto prefix = fmt::format("<{}>", priority(msg.level));
    for (std::size_t start = 0; start < line.size();) {
        // The layout ends in a newline, so find always succeeds and the loop ends. At info level,
        // the message "a\nb" gives a second line "<6>b".
        const auto end = line.find('\n', start) + 1;
        dest.append(prefix.data(), prefix.data() + prefix.size());
        dest.append(line.data() + start, line.data() + end);
        start = end;
    }
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    // A copy must keep the prefix choice, or its lines would lose their priorities.
    return std::make_unique<LineFormatter>(priority_prefix_);
}

Result<void> set_up_logging(bool debug) {
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    try {
        // Sharing one sink also shares its failure state: a run of failed writes is reported once
        // for both loggers together.
        auto output = make_log_output(STDOUT_FILENO, STDERR_FILENO, stdout_is_journal());
        for (const char* target : {log::core_target, log::nftables_target}) {
            auto logger = std::make_shared<spdlog::logger>(target, output);
            logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
            logger->flush_on(spdlog::level::trace);
            loggers.push_back(std::move(logger));
        }
    } catch (const std::exception& error) {
        return fail(DaemonError::ConfigureLogging{LoggingConfigErrors{{error.what()}}});
    }
    for (const auto& logger : loggers) {
        // register_logger throws on a name already taken; the check here and the catch below give
        // the same error.
        if (spdlog::get(logger->name())) return fail(DaemonError::InitLogging{LoggerAlreadyInstalled{}});
        try {
            spdlog::register_logger(logger);
        } catch (const std::exception&) {
            return fail(DaemonError::InitLogging{LoggerAlreadyInstalled{}});
        }
    }
    return {};
}

}  // namespace wicketry
