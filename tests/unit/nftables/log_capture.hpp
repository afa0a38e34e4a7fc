/*
 * Collects log output in memory while one capture object lives. Code that logs through the spdlog
 * logger of that name reaches the sink, which stores level and text in order of arrival, and both
 * accessors read that one store. The registry is shared by the whole process and throws on a name
 * already taken, so captures must not overlap.
 */
#pragma once
// Installs a logger under the firewall target that keeps every record, so
// tests can check the exact log texts; removed again on destruction.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "main/log.hpp"

namespace wicketry::nft::testing {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>(log::nftables_target, sink_);
        // A new spdlog logger starts at info and would discard debug records before they reach the
        // sink.
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(log::nftables_target); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogRecord>& records() const { return sink_->records; }

    std::vector<std::string> at(spdlog::level::level_enum level) const {
        std::vector<std::string> texts;
        for (const auto& record : sink_->records)
            if (record.level == level) texts.push_back(record.text);
        return texts;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<LogRecord> records;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // The payload only views the logger's buffer, so it is copied. It is the bare message,
            // without timestamp or level.
            records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace wicketry::nft::testing
