// The knock log's prefixes, written and parsed back, and the logging rules' counters.
#include "nftables/knock_log.hpp"

#include <regex>

#include <fmt/format.h>

#include "nftables/listing.hpp"

namespace wicketry::nft {
namespace {

// The trailing space belongs to the head: once the head is cut off, the outcome word starts at the
// first character.
constexpr std::string_view head = "wicketry ";

constexpr std::string_view word(KnockOutcome outcome) {
    switch (outcome) {
        case KnockOutcome::admitted:
            return "admit";
        case KnockOutcome::replayed:
            return "replay";
        case KnockOutcome::refused:
            return "refuse";
        case KnockOutcome::reused:
            return "reuse";
        case KnockOutcome::spent:
            return "spend";
    }
    // Reached only by a value that is none of the enumerators; each of those returns above.
    return "";
}

constexpr std::string_view counter_values = "counter packets ";

}  // namespace

std::string knock_log_prefix(KnockOutcome outcome, std::uint16_t port) {
    return fmt::format("{}{} {}", head, word(outcome), port);
}

// Undoes knock_log_prefix step by step: "wicketry admit 22" loses its head, and "admit 22" splits
// at the first space into the word and the port. Text after the port, or a port above 65535, makes
// the number fail and gives none.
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
    // Names are compared through word(), so both directions share one spelling. An outcome added
    // to the enum must be added to this list too, or its prefixes parse as none.
    for (const auto outcome : {KnockOutcome::admitted, KnockOutcome::replayed, KnockOutcome::refused,
                               KnockOutcome::reused, KnockOutcome::spent})
        if (name == word(outcome)) return KnockLogEntry{outcome, *port};
    return std::nullopt;
}

std::string without_counter_values(std::string_view rule) {
    // Static, so the pattern is compiled once and not for each listed rule.
    static const std::regex values(R"(\bcounter packets \d+ bytes \d+\b)");
    return std::regex_replace(std::string(rule), values, "counter");
}

std::optional<std::uint64_t> counter_packets(std::string_view rule) {
    const auto at = rule.find(counter_values);
    if (at == std::string_view::npos) return std::nullopt;
    rule.remove_prefix(at + counter_values.size());
    // Cuts at the space after the digits: "counter packets 12 bytes 720" gives 12. With no space
    // left, the rest of the rule is taken.
    return parse_number<std::uint64_t>(rule.substr(0, rule.find(' ')));
}

}  // namespace wicketry::nft
