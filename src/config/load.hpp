#pragma once
// Loading: the configuration file into a Config that is fit for use, or the
// reason why not (ConfigIO, ConfigParse or ConfigValidation, each naming the path).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/config.hpp"
#include "config/repeated_port.hpp"
#include "config/unknown_field.hpp"

namespace wicketry::config {

// Larger files are refused unread, so that a path naming a device or a
// runaway file cannot take all memory.
inline constexpr std::size_t max_file_size = std::size_t{16} << 20;

// Opens, reads, reads as YAML and validates the file at `path`. Keeps no state.
// The fields it ignored go to `unknown` and the ports listed more than once to
// `repeated` when given (also when validation fails).
wicketry::Result<Config> load_config(const std::string& path, std::vector<UnknownField>* unknown = nullptr,
                                     std::vector<RepeatedPort>* repeated = nullptr);

// The same for the file's content already in memory; `path` only names it in errors.
wicketry::Result<Config> parse_config(std::string_view bytes, const std::string& path,
                                      std::vector<UnknownField>* unknown = nullptr,
                                      std::vector<RepeatedPort>* repeated = nullptr);

}  // namespace wicketry::config
