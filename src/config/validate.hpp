#pragma once
// Validation of a read configuration: ranges of `period` and `tolerance`, no
// empty keys, and a key source for every listed port. Every violation is
// collected, so one report names all problems of the file.

#include <cstdint>
#include <expected>

#include "base/error_sources.hpp"
#include "config/config.hpp"

namespace wicketry::config {

// Inclusive bounds, in seconds; a tolerance may be 0.
inline constexpr std::uint64_t min_period = 1;
inline constexpr std::uint64_t max_period = 86400;
inline constexpr std::uint64_t max_tolerance = 86400;

// Nothing when the value passes, else the report of what failed.
std::expected<void, ValidationReport> validate(const Config& config);
std::expected<void, ValidationReport> validate(const PortConfig& port);
std::expected<void, ValidationReport> validate(const PskPortConfig& psk);

}  // namespace wicketry::config
