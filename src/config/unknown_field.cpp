// How an ignored field is named: where it is, and the known field it may be a misspelling of.
#include "config/unknown_field.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "config/scalar.hpp"

namespace wicketry::config {
namespace {

// Edits (insert, delete, replace, swap of neighbours) from a to b, comparing
// without case, so that `Period` and `leave-Policy` count as near.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    const std::size_t n = a.size(), m = b.size();
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

// Field names are short; longer text is not worth comparing.
constexpr std::size_t longest_compared = 64;

}  // namespace

std::optional<std::string> closest_field(std::string_view name, std::span<const std::string_view> known) {
    if (name.size() > longest_compared) return std::nullopt;
    std::optional<std::string> best;
    std::size_t best_distance = 3;
    for (const auto candidate : known) {
        const auto distance = edit_distance(name, candidate);
        if (distance < best_distance && 2 * distance < name.size()) {
            best = std::string(candidate);
            best_distance = distance;
        }
    }
    return best;
}

std::string UnknownField::display() const {
    // A name close to a field is a typo of it, not a key pasted as a name.
    std::string text = yaml::may_show(name) || meant ? fmt::format("unknown field `{}`", name)
                                                     : fmt::format("unknown field of {} bytes", name.size());
    if (!section.empty()) text += fmt::format(" in {}", section);
    text += fmt::format(" at line {} column {} is ignored", line, column);
    if (meant) text += fmt::format("; did you mean `{}`?", *meant);
    return text;
}

}  // namespace wicketry::config
