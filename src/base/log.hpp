#pragma once
// The two log targets. Modules log through these; the daemon's logging set-up
// registers the real loggers, and until then records go nowhere.

#include <spdlog/spdlog.h>

namespace wicketry::log {

inline constexpr const char* core_target = "wicketry_nftables";
inline constexpr const char* nftables_target = "wicketry_nftables::nftables";

spdlog::logger& core();
spdlog::logger& nftables();

}  // namespace wicketry::log
