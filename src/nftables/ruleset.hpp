#pragma once
// The daemon's ruleset, described once: table inet wicketry, its base chain
// `input`, and per port a chain `port_{port}`, the sets `valid_seq_{port}`
// and `invalidated_seq_{port}` and a jump from the base chain. The commands
// that set-up, repair and withdrawal send (commands.hpp) and the objects that
// the listing is compared with (layout.hpp, comparison.hpp) are both derived
// from here, so they cannot drift apart. A new ruleset option is one more case of
// `port_rules` (or one more base chain and jump), never a copy of these texts.
// A port with reuse from the knocking address also has the sets
// `reuse4_seq_{port}` and `reuse6_seq_{port}` of source address and code.
// A port guarded for forwarded connections is jumped to from `prerouting`
// instead of `input`; that chain exists only while some port needs it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nftables/knock_log.hpp"
#include "nftables/plan.hpp"

namespace wicketry::nft::ruleset {

// Family and name, as every command writes them.
inline constexpr std::string_view table = "inet wicketry";

// A chain attached to a netfilter hook.
struct BaseChain {
    std::string_view name;
    std::string_view type;
    std::string_view hook;
    std::string_view priority;  // as sent
    // nft lists the priority symbolically, older versions as a number.
    std::string_view numeric_priority;
    std::string_view policy;
};

// Sees connections to this host's own sockets; after the usual filter chains.
inline constexpr BaseChain input_chain{"input", "filter", "input", "filter + 20", "20", "accept"};
// Sees every connection that arrives, to this host or forwarded by it: after
// connection tracking (-200), so `ct state` holds, and before destination NAT
// (-100), so the port is the one the client dialled, not the one a container
// engine rewrites it to. Made only while a port is guarded on it.
inline constexpr BaseChain prerouting_chain{"prerouting", "filter", "prerouting", "dstnat - 10", "-110", "accept"};

// Every base chain the daemon may make, in the order set-up adds them.
inline constexpr std::array<const BaseChain*, 2> base_chains{&input_chain, &prerouting_chain};

// The base chain a port's jump lives in.
const BaseChain& base_chain(Hook hook);

// What the sets hold, written after `typeof` and in the rule that fills the spent set.
inline constexpr std::string_view set_key = "tcp sequence";

std::string port_chain_name(std::uint16_t port);
std::string valid_set_name(std::uint16_t port);
std::string spent_set_name(std::uint16_t port);

// A set of source address and code that admits a spent code again from the
// address that spent it: one per address family, as an inet table sees both.
struct ReuseSet {
    std::string name;
    std::string_view key;  // after `typeof`
    bool operator==(const ReuseSet&) const = default;
};
// Both families' reuse sets of the port, IPv4 first, whatever the plan says:
// withdrawal and set-up look for them also where the plan has none.
std::vector<ReuseSet> reuse_sets(std::uint16_t port);
// The port's reuse sets when the plan asks for them, else none.
std::vector<ReuseSet> wanted_reuse_sets(const PortPlan& plan);
// The port of a chain or set named as above; none for any other name.
std::optional<std::uint16_t> object_port(std::string_view name);

// "drop" or "reject".
std::string_view verdict_word(Verdict verdict);

// One rule of a port chain, as sent; nft lists it the same, but for the
// values it fills in after a bare "counter".
struct Rule {
    std::string text;
    // The knock-log outcome whose packets this rule's counter counts.
    std::optional<KnockOutcome> counts;
    bool operator==(const Rule&) const = default;
};

// The port chain while the port is guarded: established flows pass, so do
// segments with ACK or RST (the host's stack answers them), other segments
// that are not a bare SYN get a TCP reset as from a port with no listener;
// of the SYNs, a spent code meets the verdict, a valid one is spent and
// admitted, the rest meets the verdict. With the knock log the SYNs' fates
// are also counted and logged.
std::vector<Rule> port_rules(const PortPlan& plan);

// The port chain while the port is closed: the verdict alone.
std::vector<Rule> closed_rules(Verdict verdict);

// The rule of the port's base chain (base_chain(plan.hook)) that sends the
// port's packets to its chain; the same text in either base chain.
std::string jump_rule(std::uint16_t port);

// The port a base-chain rule jumps for ("tcp dport P jump port_Q"). Only P
// counts: a jump to another port's chain is still this port's jump, and
// the comparison finds it not exact.
std::optional<std::uint16_t> jump_rule_port(std::string_view rule);

}  // namespace wicketry::nft::ruleset
