#pragma once
// Adding many set elements below libnftables: one netlink batch of
// NEWSETELEM messages built with libnftnl. libnftables reads the whole table
// back (every set's elements included) before each command it runs, which at
// thousands of ports costs far more than the elements themselves; a window's
// codes need none of that. The batch is all or nothing; on failure the caller
// goes back to libnftables to find and report exactly the failing codes.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "nftables/plan.hpp"

namespace wicketry::nft {

// Elements for one set of table inet wicketry: (tcp sequence, timeout in seconds).
struct SetElements {
    std::string set;
    std::vector<TimedCode> elements;
};

using ElementWriter = std::function<Result<void>(std::span<const SetElements>)>;

// The writer that talks netlink to the kernel of the calling network namespace.
ElementWriter netlink_elements();

}  // namespace wicketry::nft
