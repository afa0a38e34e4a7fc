// Building the firewall, and its small operations: spent codes and a knock-log counter read, the table deleted.
#include "nftables/firewall.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/table_exists.hpp"

namespace wicketry::nft {

using detail::read_table;
using detail::run;
using detail::spent_in;

Firewall::Firewall() : Firewall(real_contexts(), netlink_elements()) {}

Firewall::Firewall(ContextFactory contexts, ElementWriter elements)
    : contexts_(std::move(contexts)), elements_(std::move(elements)) {}

Result<std::vector<PortSpentCodes>> Firewall::spent_codes(std::span<const std::uint16_t> ports) {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    auto table = read_table(**made);
    if (!table) return fail(std::move(table.error()));
    return spent_in(table->has_value() ? &**table : nullptr, ports);
}

Result<std::optional<std::uint64_t>> Firewall::knock_log_counter(std::uint16_t port, KnockOutcome outcome) {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    auto listing = run_command(**made, commands::list_port_chain(port));
    if (!listing) return fail(std::move(listing.error()));
    const auto logs = fmt::format("log prefix \"{}\" ", knock_log_prefix(outcome, port));
    for (const auto& chain : parse_table_listing(*listing).chains)
        for (const auto& rule : chain.rules)
            if (rule.text.find(logs) != std::string::npos) return counter_packets(rule.text);
    return std::optional<std::uint64_t>();
}

Result<void> Firewall::delete_all() {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    auto deleted = run(**made, commands::delete_table());
    if (deleted || !deleted.error().is<DaemonError::Nftables>()) return deleted;
    // Gone already (someone else deleted it) is what the caller wanted; a
    // table that may still be there is the deletion's failure.
    const auto exists = table_exists(**made);
    if (!exists || *exists) return deleted;
    log::nftables().warn("Table inet wicketry is already gone, nothing to delete");
    return {};
}

}  // namespace wicketry::nft
