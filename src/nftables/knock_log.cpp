#include "nftables/knock_log.hpp"

#include <fmt/format.h>

#include "nftables/listing.hpp"

namespace wicketry::nft {
namespace {

constexpr std::string_view head = "wicketry ";

constexpr std::string_view word(KnockOutcome outcome) {
    switch (outcome) {
        case KnockOutcome::admitted:
            return "admit";
        case KnockOutcome::replayed:
            return "replay";
        case KnockOutcome::refused:
            return "refuse";
    }
    return "";
}

}  // namespace

std::string knock_log_prefix(KnockOutcome outcome, std::uint16_t port) {
    return fmt::format("{}{} {}", head, word(outcome), port);
}

std::optional<KnockLogEntry> parse_knock_log_prefix(std::string_view prefix) {
    if (!prefix.starts_with(head)) return std::nullopt;
    prefix.remove_prefix(head.size());
    const auto space = prefix.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto name = prefix.substr(0, space);
    const auto number = prefix.substr(space + 1);
    // Plain decimal only, as knock_log_prefix writes it.
    if (number.empty() || number.front() == '+') return std::nullopt;
    const auto port = parse_number<std::uint16_t>(number);
    if (!port) return std::nullopt;
    for (const auto outcome : {KnockOutcome::admitted, KnockOutcome::replayed, KnockOutcome::refused})
        if (name == word(outcome)) return KnockLogEntry{outcome, *port};
    return std::nullopt;
}

}  // namespace wicketry::nft
