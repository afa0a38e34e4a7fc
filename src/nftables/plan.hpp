#pragma once
// What the daemon wants installed for a port, in named types, so that bulk
// operations never take look-alike bools or numbers.

#include <cstdint>
#include <utility>

#include <wicketry/mac.hpp>

namespace wicketry::nft {

// A knock code and the seconds it is to stay in its set.
using TimedCode = std::pair<KnockCode, std::uint64_t>;

// How the port's chain refuses what it does not admit.
enum class Verdict { drop, reject };

// How a port leaves the firewall: closed (its chain refuses everything, the
// jump kept), removed (jump rules and chain deleted), or sealed: closed, its
// chain and jump made anew when they are gone, so the port ends closed
// whatever an earlier withdrawal left. Its sets go in every case.
enum class Withdrawal { close, remove, seal };

// Declaration shared by a port's two sets; durations in whole seconds.
struct SetParameters {
    std::uint64_t size = 0;
    std::uint64_t timeout = 0;
    std::uint64_t gc_interval = 0;
    bool operator==(const SetParameters&) const = default;
};

// Which body the port's chain gets: with `on` it also counts and logs its
// decisions to the knock log group (nftables/knock_log.hpp).
enum class KnockLog : bool { off, on };

// Which base chain jumps to the port's chain. `input` sees connections to this
// host's own sockets only. `prerouting` sees every connection that arrives,
// before destination NAT: to this host, and those it forwards or publishes
// (containers, VMs, servers behind a router), with the port the client dialled.
enum class Hook : bool { input, prerouting };

// Whether the port also admits a spent code again from the address that
// spent it (per-family sets of source address and code, ruleset.hpp), until
// the spent code expires.
enum class Reuse : bool { off, from_source };

struct PortPlan {
    std::uint16_t port = 0;
    Verdict verdict = Verdict::drop;
    SetParameters sets;
    KnockLog knock_log = KnockLog::off;
    Hook hook = Hook::input;
    Reuse reuse = Reuse::off;
    bool operator==(const PortPlan&) const = default;
};

inline bool rejects(Verdict verdict) { return verdict == Verdict::reject; }

}  // namespace wicketry::nft
