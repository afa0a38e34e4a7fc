#pragma once
// The commands that set up (or repair) one port, decided from the comparison
// (comparison.hpp).
// Internal to src/nftables.

#include "nftables/batch.hpp"
#include "nftables/comparison.hpp"
#include "nftables/port_contents.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::nft::detail {

// A repair also replaces a set whose flags or rows differ, and keeps the valid set's codes.
enum class Purpose { set_up, repair };

// What set-up runs for one port, decided from the comparison.
// Today's order of effects per port: chain, missing sets, closing, replaced
// sets, valid set emptied, body, jump.
// `c.known`: the codes the daemon knows this port spent, which a flushed or
// replaced set no longer holds; judged contents are mended as well.
PortCommands set_up_commands(const Layout& layout, const PortFound& port, Purpose purpose, const Contents& c,
                             SetUpFacts& facts);

}  // namespace wicketry::nft::detail
