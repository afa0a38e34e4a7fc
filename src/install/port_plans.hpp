#pragma once
// What a configuration installs: the one translation from a port's resolved
// settings to the plan the firewall sets up, so that the daemon installs and
// the administration tool expects the same.

#include <vector>

#include "config/config.hpp"
#include "nftables/plan.hpp"

namespace wicketry::install {

nft::PortPlan port_plan(const config::PortSettings& settings);

// Whether the port chains of `config` count and log to the knock log.
nft::KnockLog knock_log(const config::Config& config);

// Every port of `config`, in port order.
std::vector<nft::PortPlan> port_plans(const config::Config& config);

}  // namespace wicketry::install
