#include "nftables/readback.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"

namespace wicketry::nft {

Result<std::vector<JumpRule>> list_input_rules(Context& context) {
    context.add_handle_output();
    auto listing = run_command(context, commands::list_input_chain());
    if (!listing) return fail(std::move(listing.error()));
    auto parsed = parse_input_chain(*listing);
    for (const auto row : parsed.unexpected)
        log::nftables().warn("Rule in input chain contained unexpected value: {}", row);
    return std::move(parsed.rules);
}

Result<bool> examine_set(Context& context, bool recreate, std::string_view name, std::uint64_t size,
                         std::uint64_t timeout, std::uint64_t gc_interval) {
    context.add_numeric_time_output();
    auto listing = run_command(context, commands::list_set(name));
    if (!listing) {
        if (!listing.error().is<DaemonError::Nftables>()) return fail(std::move(listing.error()));
        log::nftables().debug("Could not examine set, assuming it is missing");
        auto created = run_command(context, commands::create_set(name, size, timeout, gc_interval));
        if (!created) return fail(std::move(created.error()));
        return true;
    }

    const auto set = parse_set_listing(*listing);
    // Row numbers and the name only: element rows hold valid codes.
    if (!set.unexpected_rows.empty())
        log::nftables().warn("Unexpected row(s) ({}) in set listing: set {}", fmt::join(set.unexpected_rows, " ,"),
                             name);
    if (set_matches(set, size, timeout, gc_interval)) return true;
    if (!recreate) return false;

    auto replaced = run_command(context, commands::replace_set(name, size, timeout, gc_interval));
    if (!replaced) return fail(std::move(replaced.error()));
    return true;
}

}  // namespace wicketry::nft
