#pragma once
// The tool's two reaches into the live ruleset, through the daemon's own
// nftables runner: reading table inet wicketry whole, and deleting it.

#include <optional>

#include "base/error.hpp"
#include "nftables/context.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::ctl {

// The table as listed with handles and whole seconds, or none when the
// namespace has no table inet wicketry.
Result<std::optional<nft::TableListing>> read_table(nft::Context& context);

// Deletes table inet wicketry; false when there was none to delete.
Result<bool> remove_table(nft::Context& context);

// Whether this process may change and list the ruleset (CAP_NET_ADMIN in
// its effective set).
bool has_net_admin();

}  // namespace wicketry::ctl
