// The two log targets, silent until the logging set-up registers the real loggers.
#include "base/log.hpp"

#include <memory>

#include <spdlog/sinks/null_sink.h>

namespace wicketry::log {
namespace {

spdlog::logger& by_name(const char* name) {
    if (auto logger = spdlog::get(name)) return *logger;
    // Not set up (unit tests, tools): a logger that drops everything.
    static const auto silent =
        std::make_shared<spdlog::logger>("silent", std::make_shared<spdlog::sinks::null_sink_st>());
    silent->set_level(spdlog::level::off);
    return *silent;
}

}  // namespace

spdlog::logger& core() { return by_name(core_target); }
spdlog::logger& nftables() { return by_name(nftables_target); }

}  // namespace wicketry::log
