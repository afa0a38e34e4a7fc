#pragma once
// What the firewall's operations share: reading the table once, the base
// chains a port needs, the spent codes a listing holds, and the batch policy
// of set-up. Internal to src/nftables.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "nftables/batch.hpp"
#include "nftables/context.hpp"
#include "nftables/firewall.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::nft::detail {

// Runs a command whose output does not matter.
Result<void> run(Context& context, const std::string& cmd);

// The table as it is now, or nothing when nft cannot list it (it is absent).
Result<std::optional<TableListing>> read_table(Context& context);

// The base chains to add for a port: input always (set-up has always made
// it), and the port's own when that is another.
void add_base_chains(const PortPlan& plan, std::vector<std::string>& out);

// The codes a port's spent-code set holds, and how long each still lives.
std::map<KnockCode, std::uint64_t> listed_spent(const ListedSet* set);

// The unexpired codes of each port's spent-code set, for the ports that have one.
std::vector<PortSpentCodes> spent_in(const TableListing* table, std::span<const std::uint16_t> ports);

// The codes `known` holds for `port`.
std::span<const SpentCode> codes_of(std::span<const PortSpentCodes> known, std::uint16_t port);

BatchPolicy set_up_policy();

}  // namespace wicketry::nft::detail
