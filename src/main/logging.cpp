#include "main/logging.hpp"

#include <ctime>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace wicketry {
namespace {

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

std::string fraction(std::int64_t nanos) {
    if (nanos == 0) return "";
    if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when, std::chrono::seconds utc_offset,
                             const std::tm& local) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto nanos = duration_cast<nanoseconds>(since_epoch - floor<seconds>(since_epoch)).count();
    const auto offset = utc_offset.count();
    const auto magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction(nanos),
                       offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
}

std::string format_local_timestamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    return format_timestamp(when, std::chrono::seconds(local.tm_gmtoff), local);
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    fmt::format_to(std::back_inserter(dest), "{} {} {} - {}\n", format_local_timestamp(msg.time), level_name(msg.level),
                   msg.logger_name, msg.payload);
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

Result<void> set_up_logging(bool debug) {
    std::vector<std::shared_ptr<spdlog::logger>> loggers;
    try {
        auto output = std::make_shared<spdlog::sinks::stdout_sink_st>();
        output->set_formatter(std::make_unique<LineFormatter>());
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
