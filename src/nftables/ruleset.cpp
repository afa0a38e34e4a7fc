#include "nftables/ruleset.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nftables/listing.hpp"

namespace wicketry::nft::ruleset {
namespace {

constexpr std::string_view port_chain_prefix = "port_";
constexpr std::string_view valid_set_prefix = "valid_seq_";
constexpr std::string_view spent_set_prefix = "invalidated_seq_";
constexpr std::string_view jump_dport = "tcp dport ";
constexpr std::string_view jump_to_port_chain = " jump port_";

// The knock log's clause for a rule that counts and logs `outcome`.
std::string logged(KnockOutcome outcome, std::uint16_t port) {
    return fmt::format("counter log prefix \"{}\" group {}", knock_log_prefix(outcome, port), knock_log_group);
}

}  // namespace

std::string port_chain_name(std::uint16_t port) { return fmt::format("{}{}", port_chain_prefix, port); }
std::string valid_set_name(std::uint16_t port) { return fmt::format("{}{}", valid_set_prefix, port); }
std::string spent_set_name(std::uint16_t port) { return fmt::format("{}{}", spent_set_prefix, port); }

std::optional<std::uint16_t> object_port(std::string_view name) {
    for (const auto prefix : {port_chain_prefix, valid_set_prefix, spent_set_prefix}) {
        if (!name.starts_with(prefix)) continue;
        const auto port = parse_number<std::uint16_t>(name.substr(prefix.size()));
        // Only the name the daemon itself would give: no sign, no leading zero.
        if (port && name.substr(prefix.size()) == std::to_string(*port)) return port;
    }
    return std::nullopt;
}

const BaseChain& base_chain(Hook hook) { return hook == Hook::prerouting ? prerouting_chain : input_chain; }

std::string_view verdict_word(Verdict verdict) { return verdict == Verdict::reject ? "reject" : "drop"; }

std::vector<Rule> port_rules(const PortPlan& plan) {
    const auto port = plan.port;
    const auto verdict = verdict_word(plan.verdict);
    const auto valid = valid_set_name(port);
    const auto spent = spent_set_name(port);
    const auto spend = fmt::format("{} @{} add @{} {{ {} }}", set_key, valid, spent, set_key);
    if (plan.knock_log == KnockLog::off)
        return {
            {"ct state established accept", std::nullopt},
            {fmt::format("{} @{} {}", set_key, spent, verdict), std::nullopt},
            // Logged, uncounted, so that the daemon learns each code as it is spent.
            {fmt::format("{} log prefix \"{}\" group {} accept", spend, knock_log_prefix(KnockOutcome::spent, port),
                         knock_log_group),
             std::nullopt},
            {std::string(verdict), std::nullopt},
        };
    return {
        {"ct state established accept", std::nullopt},
        {fmt::format("{} @{} {} {}", set_key, spent, logged(KnockOutcome::replayed, port), verdict),
         KnockOutcome::replayed},
        {fmt::format("{} {} accept", spend, logged(KnockOutcome::admitted, port)), KnockOutcome::admitted},
        // Each refusal is counted; only some are logged, so a flood cannot flood the log.
        {fmt::format("ct state new counter limit rate {} log prefix \"{}\" group {}", refused_log_rate,
                     knock_log_prefix(KnockOutcome::refused, port), knock_log_group),
         KnockOutcome::refused},
        {std::string(verdict), std::nullopt},
    };
}

std::vector<Rule> closed_rules(Verdict verdict) { return {{std::string(verdict_word(verdict)), std::nullopt}}; }

std::string jump_rule(std::uint16_t port) {
    return fmt::format("{}{} jump {}", jump_dport, port, port_chain_name(port));
}

std::optional<std::uint16_t> jump_rule_port(std::string_view text) {
    constexpr auto jump = jump_to_port_chain;
    auto digits = [](std::string_view s) {
        return !s.empty() && s.size() <= 5 && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!text.starts_with(jump_dport)) return std::nullopt;
    text.remove_prefix(jump_dport.size());
    const auto at = text.find(jump);
    if (at == std::string_view::npos) return std::nullopt;
    const auto port = text.substr(0, at);
    if (!digits(port) || !digits(text.substr(at + jump.size()))) return std::nullopt;
    return parse_number<std::uint16_t>(port);
}

}  // namespace wicketry::nft::ruleset
