#pragma once
// Connecting a configuration to the firewall and to the knock-code generators.

#include <cstdint>
#include <map>
#include <span>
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
// generators. `known`: the spent codes the daemon knows, put back into any
// spent set that lacks them (Firewall::set_up). `leftovers`, when given,
// receives the ports the table held that `config` does not list.
Result<ApplyProgress> apply_config(nft::Firewall& firewall, KeyGenerators& generators, const config::Config& config,
                                   const config::Config* previous, const nft::StopRequest& stop = {},
                                   std::span<const nft::PortSpentCodes> known = {},
                                   std::vector<std::uint16_t>* leftovers = nullptr);

// At start: the ports an earlier run left in the table although the
// configuration does not list them (it was killed, or its clean-up failed),
// as set-up found them, are removed, one INFO line per port. A port that
// cannot be removed is a WARN line; it stays closed.
void remove_leftover_ports(nft::Firewall& firewall, std::span<const std::uint16_t> leftovers);

// Whether a clean-up also reads the ports' spent codes before their sets go.
enum class SpentCodes { ignore, keep };

struct CleanUp {
    std::vector<DaemonError> errors;  // one per failure; empty when everything went
    // With SpentCodes::keep: the ports' spent codes as they were just before
    // (or why they could not be read).
    Result<std::vector<nft::PortSpentCodes>> spent = std::vector<nft::PortSpentCodes>();
};

// Withdraws what `config` installed: every port closed when leave_policy is
// true (each port is tried), else the whole table deleted.
[[nodiscard]] CleanUp clean_up(nft::Firewall& firewall, const config::Config& config,
                               SpentCodes spent = SpentCodes::ignore);

// After a reload failed under leave_policy: every port of both the failed and
// the previous configuration ends closed, made anew where a withdrawal had
// removed it. One error per port that could not be sealed.
[[nodiscard]] std::vector<DaemonError> seal_after_failed_reload(nft::Firewall& firewall, const config::Config& failed,
                                                                const config::Config& previous);

// One error line per failure of a clean-up or a seal.
void log_clean_up_errors(std::span<const DaemonError> errors);

}  // namespace wicketry
