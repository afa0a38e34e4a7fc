// Reading and deleting table inet wicketry through libnftables, and whether this process may.
#include "ctl/ruleset.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "nftables/commands.hpp"
#include "nftables/listing.hpp"
#include "nftables/table_exists.hpp"

namespace wicketry::ctl {
using nft::table_exists;

// Reading and deleting both ask table_exists first, so an absent table is an ordinary answer and a
// command that fails afterwards is a real error.
Result<std::optional<nft::TableListing>> read_table(nft::Context& context) {
    auto exists = table_exists(context);
    if (!exists) return fail(std::move(exists.error()));
    if (!*exists) return std::optional<nft::TableListing>();
    // These settings shape the text of later commands, so they must precede the listing that is
    // parsed below.
    context.add_handle_output();
    context.add_numeric_time_output();
    auto listing = context.run_command(nft::commands::list_table());
    if (!listing) return fail(std::move(listing.error()));
    return std::optional<nft::TableListing>(nft::parse_table_listing(*listing));
}

Result<bool> remove_table(nft::Context& context) {
    auto exists = table_exists(context);
    // Passes on the check's own result: its error, or false for no table.
    if (!exists || !*exists) return exists;
    auto deleted = context.run_command(nft::commands::delete_table());
    if (!deleted) return fail(std::move(deleted.error()));
    return true;
}

bool has_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // Each element holds 32 capabilities; CAP_NET_ADMIN is 12, so this tests bit 12 of data[0].
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

}  // namespace wicketry::ctl
