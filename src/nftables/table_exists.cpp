// Whether table inet wicketry is among the family's tables.
#include "nftables/table_exists.hpp"

#include <algorithm>

#include "nftables/commands.hpp"
#include "nftables/listing.hpp"

namespace wicketry::nft {

Result<bool> table_exists(Context& context) {
    auto tables = context.run_command(commands::list_tables());
    if (!tables) return fail(std::move(tables.error()));
    return std::ranges::any_of(split_rows(*tables),
                               [](std::string_view row) { return row == commands::listed_table_row(); });
}

}  // namespace wicketry::nft
