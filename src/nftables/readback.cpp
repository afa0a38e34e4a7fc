/*
 * Lists the base chain `input` through the caller's context and turns its text into jump rules,
 * logging each unreadable row instead of failing.
 */
#include "nftables/readback.hpp"

#include <utility>

#include "base/log.hpp"
#include "nftables/commands.hpp"

namespace wicketry::nft {

Result<std::vector<JumpRule>> list_input_rules(Context& context) {
    // Must come before the listing, because nft prints handles only once the flag is set.
    context.add_handle_output();
    auto listing = run_command(context, commands::list_input_chain());
    if (!listing) return fail(std::move(listing.error()));
    auto parsed = parse_input_chain(*listing);
    for (const auto row : parsed.unexpected)
        log::nftables().warn("Rule in input chain contained unexpected value: {}", row);
    return std::move(parsed.rules);
}

}  // namespace wicketry::nft
