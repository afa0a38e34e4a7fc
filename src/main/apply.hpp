#pragma once
// Connecting a configuration to the firewall and to the knock-code generators.

#include <cstdint>
#include <map>
#include <vector>

#include <wicketry/mac.hpp>

#include "base/error.hpp"
#include "config/config.hpp"
#include "nftables/firewall.hpp"

namespace wicketry {

// Port number to that port's generators, one per key in key order.
using KeyGenerators = std::map<std::uint16_t, std::vector<SequenceMac>>;

// Set timeout P + 2T: a spent code stays refused for as long as it could be valid.
std::uint64_t set_timeout(std::uint64_t period, std::uint64_t tolerance);
// n × (⌊T/P⌋ + 8) elements: room for every key's current and past codes.
std::uint64_t set_size(std::uint64_t keys, std::uint64_t period, std::uint64_t tolerance);

// Makes the firewall and `generators` match `config`. On a reload `previous`
// is the configuration in force; ports it has and `config` lacks are removed
// first. Stops at the first error and returns it.
Result<void> apply_config(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                          const config::Config* previous);

// Withdraws what `config` installed: every port closed when leave_policy is
// true, else the whole table deleted. Logs each failure; false if any.
[[nodiscard]] bool clean_up(nft::Firewall& firewall, const config::Config& config);

}  // namespace wicketry
