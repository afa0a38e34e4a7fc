#pragma once
// Whether table inet wicketry exists, from the list of the family's tables.
// `list table` fails for other reasons too (no capability, a netlink error),
// so only this listing proves the table absent.

#include "base/error.hpp"
#include "nftables/context.hpp"

namespace wicketry::nft {

Result<bool> table_exists(Context& context);

}  // namespace wicketry::nft
