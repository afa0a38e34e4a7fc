#pragma once
// Installs a logger under one log target that keeps every record, so tests can
// check the exact log texts; the target is released again on destruction.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace wicketry::test_support {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogRecord&) const = default;
};

class LogCapture {
public:
    // Captures `target` (the firewall target by default) from `level` up.
    explicit LogCapture(std::string target = log::nftables_target,
                        spdlog::level::level_enum level = spdlog::level::trace)
        : target_(std::move(target)), sink_(std::make_shared<Sink>()) {
        spdlog::drop(target_);
        auto logger = std::make_shared<spdlog::logger>(target_, sink_);
        logger->set_level(level);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(target_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The daemon core's target, from `level` up.
    static LogCapture core(spdlog::level::level_enum level = spdlog::level::debug) {
        return LogCapture(log::core_target, level);
    }

    const std::vector<LogRecord>& records() const { return sink_->records; }

    // The texts logged at exactly `level`.
    std::vector<std::string> at(spdlog::level::level_enum level) const {
        std::vector<std::string> texts;
        for (const auto& record : sink_->records)
            if (record.level == level) texts.push_back(record.text);
        return texts;
    }

    // Every record as "level text", e.g. "info Reloaded configuration".
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : sink_->records)
            out.push_back(std::string(spdlog::level::to_string_view(record.level).data(),
                                      spdlog::level::to_string_view(record.level).size()) +
                          " " + record.text);
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::vector<LogRecord> records;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };
    std::string target_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace wicketry::test_support
