#pragma once
// What `status` reports: each protected port of the running daemon's settings
// in force (else of the configuration file) held against the live ruleset,
// the daemon, and what a reload would change. Pure: the caller reads the
// clock, the listing and whether this host forwards. Computes the codes of the
// windows still valid from the keys, to tell a valid set that holds others,
// but reports only counts and words, never a key or a code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "ctl/pending.hpp"
#include "install/forwarding.hpp"
#include "install/in_force.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::ctl {

enum class PortState {
    guarded,   // the port's ruleset is as the daemon installs it for this configuration
    closed,    // its chain holds only the verdict (left so by a stop with leave_policy)
    missing,   // its chain (or the whole table) is absent: the port is open
    tampered,  // present, but not as installed, or its valid set holds codes no key gives now
    // as installed, but no daemon runs to issue codes: closed to every knock
    // once the codes it holds expire (a daemon killed, say)
    unattended,
    // not looked at: the daemon lays its ports out in a way this ctl does not
    // know, so what differs could be that layout as well as damage
    unjudged,
};

std::string_view state_name(PortState state);

// The knock log's counters, read from the port chain's rules.
struct KnockCounters {
    std::uint64_t admitted = 0;
    std::uint64_t replayed = 0;
    std::uint64_t refused = 0;
    // Spent codes admitted again from their address (ports with reuse).
    std::uint64_t reused = 0;
    bool operator==(const KnockCounters&) const = default;
};

struct PortStatus {
    std::uint16_t port = 0;
    PortState state = PortState::missing;
    // Short words for what is missing or differs, as compare_ports gives them.
    std::vector<std::string> problems;
    std::uint64_t keys = 0;
    std::uint64_t period = 0;
    std::uint64_t tolerance = 0;
    nft::Verdict verdict = nft::Verdict::drop;
    // The base chain the configuration has the port jumped to from: `prerouting`
    // also sees the connections this host forwards or publishes.
    nft::Hook hook = nft::Hook::input;
    std::uint64_t window = 0;          // index of the current window
    std::uint64_t next_window_in = 0;  // seconds
    std::uint64_t set_size = 0;
    std::optional<std::uint64_t> valid_codes;  // elements held, when the set exists
    std::optional<std::uint64_t> spent_codes;
    std::optional<KnockCounters> counters;  // when the chain carries the knock log's rules
    // Whether spent codes are admitted again from the address that spent them,
    // and how many such pairs of address and code the reuse sets hold.
    nft::Reuse reuse = nft::Reuse::off;
    std::optional<std::uint64_t> reuse_entries;
    // The port's settings of config/settings_table.hpp: each `flag` one is
    // named when on; the others are shown in words of their own, above.
    config::Switches switches;
};

// Whether a daemon runs in the namespace, and what it has in force.
struct DaemonStatus {
    bool running = false;
    std::optional<std::uint64_t> pid;
    std::optional<std::string> config;  // its configuration's path, when it published what it has in force
    // Why it does not learn spent codes as they are spent, when it said so.
    std::optional<std::string> not_learning;
};

struct Status {
    std::uint64_t time = 0;  // epoch seconds the windows were computed for
    bool table_present = false;
    bool knock_log = false;                         // what the settings judged by ask for
    std::optional<install::Forwarding> forwarding;  // none when unknown
    std::vector<PortStatus> ports;
    DaemonStatus daemon;
    // What the file would change at a reload; only with the settings in force known.
    std::vector<PendingChange> pending;
    // The layout the daemon has in force, when this ctl does not know it: the ports are unjudged.
    std::optional<std::string> unknown_layout;
};

// The ports judged against the configuration file (no daemon, or one that
// did not say what it has in force). `table` is null when table inet
// wicketry does not exist; `forwarding` is install::read_forwarding() of the
// ruleset's network namespace. The daemon is left as not running.
Status assess(const config::Config& config, const nft::TableListing* table, std::uint64_t t,
              const std::optional<install::Forwarding>& forwarding);

// The ports a running daemon has in force, judged against those settings in
// the layout it names (none judged in a layout unknown here); the file's
// differences become `pending`.
Status assess(const install::InForce& in_force, const config::Config& file, const nft::TableListing* table,
              std::uint64_t t, const std::optional<install::Forwarding>& forwarding);

// Once no daemon is known to run: ports as installed are unattended.
void mark_unattended(Status& status);

// 0 when a daemon runs, learns spent codes and every port is guarded, else 1.
int exit_status(const Status& status);

// For people, one block per port in the manner of `wg show`.
std::string render_text(const Status& status);
// For scripts: one JSON object, the same fields on every run.
std::string render_json(const Status& status);

}  // namespace wicketry::ctl
