// Reading the table once, the base chains a port needs, the spent codes listed, and set-up's batch policy.
#include "nftables/firewall_shared.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"
#include "nftables/layout.hpp"
#include "nftables/table_exists.hpp"

namespace wicketry::nft::detail {

// Runs a command whose output does not matter.
Result<void> run(Context& context, const std::string& cmd) {
    auto output = run_command(context, cmd);
    if (!output) return fail(std::move(output.error()));
    return {};
}

// The table as it is now, or nothing when nft cannot list it (it is absent).
Result<std::optional<TableListing>> read_table(Context& context) {
    context.add_handle_output();
    context.add_numeric_time_output();
    auto listing = run_command(context, commands::list_table());
    if (!listing) {
        if (!listing.error().is<DaemonError::Nftables>()) return fail(std::move(listing.error()));
        // Missing only when the list of tables says so; else the listing's own error.
        auto exists = table_exists(context);
        if (!exists) return fail(std::move(exists.error()));
        if (*exists) return fail(std::move(listing.error()));
        log::nftables().debug("Could not list the table, it is missing");
        return std::optional<TableListing>();
    }
    auto table = parse_table_listing(*listing);
    for (const auto* base : ruleset::base_chains)
        if (const auto* chain = table.chain(base->name))
            for (const auto& rule : chain->rules)
                if (!per_port_layout().jump_owner(rule.text) && rule.row.find_first_of("{}") == std::string::npos)
                    log::nftables().warn("Rule in {} chain contained unexpected value: {}", base->name, rule.row);
    // Row numbers and names only: element rows hold valid codes.
    for (const auto& set : table.sets)
        if (!set.unexpected_rows.empty())
            log::nftables().warn("Unexpected row(s) ({}) in set listing: set {}", fmt::join(set.unexpected_rows, " ,"),
                                 set.name);
    return std::optional<TableListing>(std::move(table));
}

// The base chains to add for a port: input always (set-up has always made
// it), and the port's own when that is another.
void add_base_chains(const PortPlan& plan, std::vector<std::string>& out) {
    out.push_back(commands::add_input_chain());
    if (const auto& own = ruleset::base_chain(plan.hook); &own != &ruleset::input_chain)
        out.push_back(commands::add_base_chain(own));
}

// The codes a port's spent-code set holds, and how long each still lives.
std::map<KnockCode, std::uint64_t> listed_spent(const ListedSet* set) {
    std::map<KnockCode, std::uint64_t> codes;
    if (set == nullptr) return codes;
    for (const auto& element : set->elements)
        if (element.expires && *element.expires > 0) codes[element.value] = *element.expires;
    return codes;
}

// The unexpired codes of each port's spent-code set, for the ports that have one.
std::vector<PortSpentCodes> spent_in(const TableListing* table, std::span<const std::uint16_t> ports) {
    std::vector<PortSpentCodes> result;
    if (table == nullptr) return result;
    for (const auto port : ports) {
        const auto* set = table->set(ruleset::spent_set_name(port));
        if (set == nullptr) continue;
        PortSpentCodes spent{port, {}};
        for (const auto& element : set->elements)
            if (element.expires && *element.expires > 0) spent.codes.push_back({element.value, *element.expires});
        result.push_back(std::move(spent));
    }
    return result;
}

// The codes `known` holds for `port`.
std::span<const SpentCode> codes_of(std::span<const PortSpentCodes> known, std::uint16_t port) {
    const auto found = std::ranges::find(known, port, &PortSpentCodes::port);
    return found == known.end() ? std::span<const SpentCode>() : std::span<const SpentCode>(found->codes);
}

BatchPolicy set_up_policy() {
    BatchPolicy policy;
    policy.within_port = AfterFailure::stop;
    policy.across_ports = AfterFailure::stop;
    // Each transaction that adds rules costs the kernel a validation of the
    // whole table, a tenth of a second and more at thousands of ports: short
    // transactions would pay it dozens of times. An exit request waits a
    // couple of seconds at most.
    policy.transaction_target = std::chrono::seconds(2);
    policy.idempotent = {commands::add_table()};
    for (const auto* base : ruleset::base_chains) policy.idempotent.push_back(commands::add_base_chain(*base));
    return policy;
}

}  // namespace wicketry::nft::detail
