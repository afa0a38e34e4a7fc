// A configuration's ports as the plans the firewall sets up.
#include "install/port_plans.hpp"

#include "nftables/set_sizing.hpp"

namespace wicketry::install {

nft::PortPlan port_plan(const config::PortSettings& settings) {
    // The configuration's reject flag becomes a verdict here and nowhere deeper.
    return {settings.port,
            settings.reject ? nft::Verdict::reject : nft::Verdict::drop,
            nft::set_parameters(settings.keys.size(), settings.period, settings.tolerance),
            settings.switches.log_knocks ? nft::KnockLog::on : nft::KnockLog::off,
            settings.switches.guard_forwarded ? nft::Hook::prerouting : nft::Hook::input,
            settings.switches.reuse_from_source ? nft::Reuse::from_source : nft::Reuse::off};
}

nft::KnockLog knock_log(const config::Config& config) {
    return config::table_switches(config).log_knocks ? nft::KnockLog::on : nft::KnockLog::off;
}

std::vector<nft::PortPlan> port_plans(const config::Config& config) {
    std::vector<nft::PortPlan> plans;
    plans.reserve(config.ports.size());
    for (const auto& settings : config::resolve_ports(config)) plans.push_back(port_plan(settings));
    return plans;
}

}  // namespace wicketry::install
