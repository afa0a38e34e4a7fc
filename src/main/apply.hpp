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

enum class ApplyProgress { done, interrupted };

// Makes the firewall and `generators` match `config`. On a reload `previous`
// is the configuration in force; ports it has and `config` lacks are withdrawn
// first. Stops at the first error and returns it; ports set up before it have
// their new generators. `stop` is asked between transactions: when it says
// so, the set-up ends there (interrupted) and only the ports done so far have
// generators.
Result<ApplyProgress> apply_config(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                   const config::Config* previous, const nft::StopRequest& stop = {});

// Withdraws what `config` installed: every port closed when leave_policy is
// true, else the whole table deleted. Logs each failure; false if any.
// `spent`, when given, gets the ports' spent codes as they were just before.
[[nodiscard]] bool clean_up(nft::Firewall& firewall, const config::Config& config,
                            Result<std::vector<nft::PortSpentCodes>>* spent = nullptr);

// After a reload failed under leave_policy: every port of both the failed and
// the previous configuration ends closed, made anew where a withdrawal had
// removed it. Logs each failure; false if any.
[[nodiscard]] bool seal_after_failed_reload(nft::Firewall& firewall, const config::Config& failed,
                                            const config::Config& previous);

}  // namespace wicketry
