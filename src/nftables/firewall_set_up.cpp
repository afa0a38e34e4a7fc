// Set-up: every port's commands from one comparison, sent in batches; base chains no port needs go last.
#include "nftables/firewall.hpp"

#include "nftables/commands.hpp"
#include "nftables/comparison.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/port_set_up.hpp"

namespace wicketry::nft {

using namespace detail;

SetUpOutcome Firewall::set_up(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known,
                              const StopRequest& stop) {
    SetUpOutcome result;
    auto made = contexts_();
    if (!made) {
        result.error = std::move(made.error());
        return result;
    }
    Context& context = **made;

    auto table = read_table(context);
    if (!table) {
        result.error = std::move(table.error());
        return result;
    }
    const auto found = compare(*table ? &**table : nullptr, plans);
    // Read even without plans: what an earlier run left is found here.
    result.beyond = found.beyond;
    if (plans.empty()) return result;

    std::vector<PortCommands> ports;
    ports.reserve(plans.size());
    for (const auto& port : found.ports) {
        SetUpFacts facts;
        Contents contents;
        contents.known = codes_of(known, port.wanted->plan.port);
        ports.push_back(set_up_commands(*found.layout, port, Purpose::set_up, contents, facts));
    }
    // Once the jumps that left them are gone, so that a ruleset without a
    // port on them is what it always was.
    for (const auto name : found.unused_base_chains) {
        ports.back().second.push_back(commands::flush_chain(name));
        ports.back().second.push_back(commands::delete_chain(name));
    }
    auto outcome = run_port_batches(context, ports, set_up_policy(), stop);
    result.interrupted = outcome.interrupted;
    result.ports_done = outcome.ports_done;
    if (!outcome.failures.empty()) {
        // The failing port was handled (partly) too, but it is not set up.
        result.ports_done = outcome.ports_done - 1;
        result.error = std::move(outcome.failures.front().error);
    }
    return result;
}

}  // namespace wicketry::nft
