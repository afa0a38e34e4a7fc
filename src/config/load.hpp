#pragma once
// Loading: the configuration file into a Config that is fit for use, or the
// reason why not (ConfigIO, ConfigParse or ConfigValidation, each naming the path).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "config/config.hpp"

namespace wicketry::config {

// Larger files are refused unread, so that a path naming a device or a
// runaway file cannot take all memory.
inline constexpr std::size_t max_file_size = std::size_t{16} << 20;

// Opens, reads, reads as YAML and validates the file at `path`. Keeps no state.
wicketry::Result<Config> load_config(const std::string& path);

// The same for the file's content already in memory; `path` only names it in errors.
wicketry::Result<Config> parse_config(std::string_view bytes, const std::string& path);

}  // namespace wicketry::config
