#include "nftables/listing.hpp"

#include <regex>

namespace wicketry::nft {
namespace {

std::string_view trim_leading_space(std::string_view row) {
    const auto first = row.find_first_not_of(" \t\n\v\f\r");
    return first == std::string_view::npos ? std::string_view() : row.substr(first);
}

const std::regex& jump_rule_pattern() {
    static const std::regex pattern(R"(^\s*tcp dport (\d{1,5}) jump port_\d{1,5}\s*#\s*handle (\d+)$)");
    return pattern;
}

// libstdc++ matches by backtracking and throws on inputs too complex for it;
// such a row is no jump rule of ours and is reported like any other.
bool match_jump_rule(std::string_view row, std::match_results<std::string_view::const_iterator>& match) {
    try {
        return std::regex_match(row.begin(), row.end(), match, jump_rule_pattern());
    } catch (const std::regex_error&) {
        return false;
    }
}

}  // namespace

std::vector<std::string_view> split_rows(std::string_view text) {
    std::vector<std::string_view> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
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

ChainListing parse_input_chain(std::string_view listing) {
    ChainListing result;
    for (const auto row : split_rows(listing)) {
        // Headers, closing braces and any rule with a set literal in braces.
        if (row.find_first_of("{}") != std::string_view::npos) continue;
        // The base chain's own declaration row.
        if (trim_leading_space(row).starts_with("type ")) continue;

        std::match_results<std::string_view::const_iterator> match;
        if (match_jump_rule(row, match)) {
            const auto port = parse_number<std::uint16_t>(std::string_view(match[1].first, match[1].second));
            const auto handle = parse_number<std::uint64_t>(std::string_view(match[2].first, match[2].second));
            if (port && handle) {
                result.rules.push_back({*port, *handle});
                continue;
            }
        }
        result.unexpected.push_back(row);
    }
    return result;
}

}  // namespace wicketry::nft
