// The names and rule texts of the daemon's table, chains and sets.
#include "nftables/ruleset.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nftables/listing.hpp"

namespace wicketry::nft::ruleset {
namespace {

constexpr std::string_view port_chain_prefix = "port_";
constexpr std::string_view valid_set_prefix = "valid_seq_";
constexpr std::string_view spent_set_prefix = "invalidated_seq_";
constexpr std::string_view reuse4_set_prefix = "reuse4_seq_";
constexpr std::string_view reuse6_set_prefix = "reuse6_seq_";
// The source address of each family, before the code, in the sets' key.
constexpr std::string_view reuse4_source = "ip saddr";
constexpr std::string_view reuse6_source = "ip6 saddr";
constexpr std::string_view reuse4_key = "ip saddr . tcp sequence";
constexpr std::string_view reuse6_key = "ip6 saddr . tcp sequence";
constexpr std::string_view jump_dport = "tcp dport ";
constexpr std::string_view jump_to_port_chain = " jump port_";

// The knock log's clause for a rule that counts and logs `outcome`.
std::string logged(KnockOutcome outcome, std::uint16_t port) {
    return fmt::format("counter log prefix \"{}\" group {}", knock_log_prefix(outcome, port), knock_log_group);
}

// The same, logging only at the limited rate.
std::string logged_limited(KnockOutcome outcome, std::uint16_t port) {
    return fmt::format("counter limit rate {} log prefix \"{}\" group {}", limited_log_rate,
                       knock_log_prefix(outcome, port), knock_log_group);
}

// Only a SYN may knock. Any other segment outside a tracked flow goes to the
// host's stack, which carries on a live socket's flow that conntrack forgot
// (`conntrack -F`, a timed-out entry, a failover) and answers the rest as it does
// for a port with no listener. A listener would stay silent where a closed
// port resets (no ACK, no RST: FIN, NULL, SYN+FIN probes), so those get the
// reset here instead; what is left is a bare SYN.
constexpr std::string_view to_the_stack = "tcp flags rst,ack accept";
constexpr std::string_view reset_unless_syn = "tcp flags != syn / fin,syn reject with tcp reset";

}  // namespace

std::string port_chain_name(std::uint16_t port) { return fmt::format("{}{}", port_chain_prefix, port); }
std::string valid_set_name(std::uint16_t port) { return fmt::format("{}{}", valid_set_prefix, port); }
std::string spent_set_name(std::uint16_t port) { return fmt::format("{}{}", spent_set_prefix, port); }

std::vector<ReuseSet> reuse_sets(std::uint16_t port) {
    return {{fmt::format("{}{}", reuse4_set_prefix, port), reuse4_key},
            {fmt::format("{}{}", reuse6_set_prefix, port), reuse6_key}};
}

std::vector<ReuseSet> wanted_reuse_sets(const PortPlan& plan) {
    if (plan.reuse == Reuse::off) return {};
    return reuse_sets(plan.port);
}

std::optional<std::uint16_t> object_port(std::string_view name) {
    for (const auto prefix :
         {port_chain_prefix, valid_set_prefix, spent_set_prefix, reuse4_set_prefix, reuse6_set_prefix}) {
        if (!name.starts_with(prefix)) continue;
        const auto port = parse_number<std::uint16_t>(name.substr(prefix.size()));
        // Only the name the daemon itself would give: no sign, no leading zero.
        if (port && name.substr(prefix.size()) == std::to_string(*port)) return port;
    }
    return std::nullopt;
}

const BaseChain& base_chain(Hook hook) { return hook == Hook::prerouting ? prerouting_chain : input_chain; }

std::string_view verdict_word(Verdict verdict) { return verdict == Verdict::reject ? "reject" : "drop"; }

namespace {

// With reuse, a code spent from an address is admitted again from it (before
// the spent check refuses it), and the rules that spend a code first record
// its source beside it. One rule per family: nft makes each match only its own.
// The record is a rule of its own, so a full reuse set costs only the reuse,
// never the admission.
struct ReuseRules {
    std::vector<Rule> admit;
    std::vector<Rule> record;
};

ReuseRules reuse_rules(const PortPlan& plan) {
    ReuseRules rules;
    const auto sets = wanted_reuse_sets(plan);
    const std::array<std::string_view, 2> sources{reuse4_source, reuse6_source};
    for (std::size_t i = 0; i < sets.size(); ++i) {
        const auto& set = sets[i];
        if (plan.knock_log == KnockLog::off)
            rules.admit.push_back({fmt::format("{} @{} accept", set.key, set.name), std::nullopt});
        else
            rules.admit.push_back(
                {fmt::format("{} @{} {} accept", set.key, set.name, logged(KnockOutcome::reused, plan.port)),
                 KnockOutcome::reused});
        rules.record.push_back({fmt::format("{} @{} add @{} {{ {} . {} }}", set_key, valid_set_name(plan.port),
                                            set.name, sources[i], set_key),
                                std::nullopt});
    }
    return rules;
}

}  // namespace

std::vector<Rule> port_rules(const PortPlan& plan) {
    const auto port = plan.port;
    const auto verdict = verdict_word(plan.verdict);
    const auto valid = valid_set_name(port);
    const auto spent = spent_set_name(port);
    const auto spend = fmt::format("{} @{} add @{} {{ {} }}", set_key, valid, spent, set_key);
    auto reuse = reuse_rules(plan);
    std::vector<Rule> rules{{"ct state established accept", std::nullopt},
                            {std::string(to_the_stack), std::nullopt},
                            {std::string(reset_unless_syn), std::nullopt}};
    rules.insert(rules.end(), reuse.admit.begin(), reuse.admit.end());
    if (plan.knock_log == KnockLog::off) {
        rules.push_back({fmt::format("{} @{} {}", set_key, spent, verdict), std::nullopt});
        rules.insert(rules.end(), reuse.record.begin(), reuse.record.end());
        // Logged, uncounted, so that the daemon learns each code as it is spent.
        rules.push_back({fmt::format("{} log prefix \"{}\" group {} accept", spend,
                                     knock_log_prefix(KnockOutcome::spent, port), knock_log_group),
                         std::nullopt});
        rules.push_back({std::string(verdict), std::nullopt});
        return rules;
    }
    // A spent code replayed at line rate would otherwise cost a log line per packet.
    rules.push_back({fmt::format("{} @{} {}", set_key, spent, logged_limited(KnockOutcome::replayed, port)),
                     KnockOutcome::replayed});
    rules.push_back({fmt::format("{} @{} {}", set_key, spent, verdict), std::nullopt});
    rules.insert(rules.end(), reuse.record.begin(), reuse.record.end());
    rules.push_back({fmt::format("{} {} accept", spend, logged(KnockOutcome::admitted, port)), KnockOutcome::admitted});
    // Each refusal is counted; only some are logged, so a flood cannot flood the log.
    rules.push_back(
        {fmt::format("ct state new {}", logged_limited(KnockOutcome::refused, port)), KnockOutcome::refused});
    rules.push_back({std::string(verdict), std::nullopt});
    return rules;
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
