#pragma once
// Reading a configuration document onto the model: the shape of the file, its
// field names, which scalars count as what, and the positional (sequence) form
// of the two records. Ranges and empty keys are validation's business.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "base/error_sources.hpp"
#include "config/config.hpp"
#include "config/repeated_port.hpp"
#include "config/unknown_field.hpp"

namespace wicketry::config {

// Reading walks at most this many nodes plus string bytes; aliases can make a
// small document describe a huge one, and this is where that stops.
inline constexpr std::uint64_t max_read_work = std::uint64_t{64} << 20;

// The configuration that `bytes` (the whole file) describes, or the reader's
// error with the position of the offending node. Fields it does not know are
// ignored and, when `unknown` is given, added to it in the order of the file.
// A port listed more than once keeps its last section; when `repeated` is
// given, each such port is added to it, in port order.
std::expected<Config, YamlError> read_config(std::string_view bytes, std::vector<UnknownField>* unknown = nullptr,
                                             std::vector<RepeatedPort>* repeated = nullptr);

}  // namespace wicketry::config
