/*
 * Replaces the daemon core's logger in spdlog's registry with one that writes into a string
 * stream, for as long as the object lives, and splits the text into lines on request.
 */
#pragma once
// Captures what the daemon core logs, as "LEVEL message" lines.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "main/log.hpp"

namespace wicketry::testing {

class LogCapture {
public:
    explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug) {
        // register_logger throws when the name is taken, so a logger already there has to go
        // first.
        spdlog::drop(log::core_target);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(stream_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>(log::core_target, sink);
        logger->set_level(level);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(log::core_target); }
    // The sink refers to this object's own stream_, which a copy would not share.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(stream_.str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    std::ostringstream stream_;
};

}  // namespace wicketry::testing
