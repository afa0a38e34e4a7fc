#pragma once
// Reading the installed ruleset back through the caller's context: the jump
// rules of chain `input`, and whether a port's set has the wanted declaration.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nftables/context.hpp"
#include "nftables/listing.hpp"

namespace wicketry::nft {

// The (port, handle) pairs of chain `input`, warning about rows it cannot read.
// Turns on handle output for the rest of the context's life.
Result<std::vector<JumpRule>> list_input_rules(Context& context);

// True when the set now has exactly the wanted declaration: it matched, or it
// was missing and has been created, or (with `recreate`) it has been replaced.
// False when it differs and `recreate` is off; it is then left alone.
// Turns on numeric time output for the rest of the context's life.
Result<bool> examine_set(Context& context, bool recreate, std::string_view name, std::uint64_t size,
                         std::uint64_t timeout, std::uint64_t gc_interval);

}  // namespace wicketry::nft
