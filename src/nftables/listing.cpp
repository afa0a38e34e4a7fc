// Splitting nft's listing text into rows.
#include "nftables/listing.hpp"

namespace wicketry::nft {

// The rows are views into `text`, which must outlive them. Empty rows are kept: "a\r\n\nb" gives
// "a", "" and "b".
std::vector<std::string_view> split_rows(std::string_view text) {
    std::vector<std::string_view> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            // Without a line feed after it, a final carriage return stays.
            rows.push_back(text.substr(start));
            break;
        }
        auto row = text.substr(start, feed - start);
        if (row.ends_with('\r')) row.remove_suffix(1);
        rows.push_back(row);
        start = feed + 1;
    }
    return rows;
}

}  // namespace wicketry::nft
