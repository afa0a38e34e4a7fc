#pragma once
// Reading chain `input` back through the caller's context, for the single-port
// removal; everything else reads the whole table at once (table_listing.hpp).

#include <vector>

#include "base/error.hpp"
#include "nftables/context.hpp"
#include "nftables/listing.hpp"

namespace wicketry::nft {

// The (port, handle) pairs of chain `input`, warning about rows it cannot read.
// Turns on handle output for the rest of the context's life.
Result<std::vector<JumpRule>> list_input_rules(Context& context);

}  // namespace wicketry::nft
