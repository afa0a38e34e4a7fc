#pragma once
// What the port chains log to one nflog group, each line with a prefix that
// names the outcome and the port. Every spent code is logged, knock log or
// not, because that is how the daemon learns it; when a plan turns the knock
// log on, the chains also count their decisions and log them (replays and
// refusals at a limited rate). The rules (ruleset.hpp) write the prefix; the
// daemon's reader parses it back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wicketry::nft {

// Far from the small group numbers that other loggers take by default.
inline constexpr std::uint16_t knock_log_group = 30569;
// Refused new connections and replayed knocks are each logged at most this
// often (each is still counted): a flood cannot flood the log or the daemon.
inline constexpr std::string_view limited_log_rate = "5/second";

// `reused`: a spent code admitted again from the address that spent it.
// `spent`: a code spent on a port without the knock log. The packet path adds
// it to the spent set without any notification, so the spending rule always
// logs it for the daemon to learn; it is never counted nor written to the log.
enum class KnockOutcome { admitted, replayed, refused, reused, spent };

// Whether the kernel logs the outcome at limited_log_rate: the outcomes anyone
// can repeat at will. An admission is logged each time (there is one per code),
// and so is a reuse (only the knocking address holds its code).
constexpr bool logged_at_limited_rate(KnockOutcome outcome) {
    return outcome == KnockOutcome::replayed || outcome == KnockOutcome::refused;
}

// "wicketry admit 22", "wicketry replay 22", "wicketry refuse 22", "wicketry reuse 22", "wicketry spend 22".
std::string knock_log_prefix(KnockOutcome outcome, std::uint16_t port);

struct KnockLogEntry {
    KnockOutcome outcome;
    std::uint16_t port;
    bool operator==(const KnockLogEntry&) const = default;
};

// The outcome and port of a prefix made by knock_log_prefix; none for any
// other text (another program's rule logging to the same group).
std::optional<KnockLogEntry> parse_knock_log_prefix(std::string_view prefix);

// A listed rule with "counter packets N bytes M" cut down to "counter".
std::string without_counter_values(std::string_view rule);

// N of the first "counter packets N" in a listed rule.
std::optional<std::uint64_t> counter_packets(std::string_view rule);

}  // namespace wicketry::nft
