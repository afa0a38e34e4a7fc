#pragma once
// What a running daemon has in force, as it publishes it beside its instance
// lock for `status`: the resolved settings of each port without its keys.
// Each key is stood for by a fingerprint, the knock code of window 0 for
// (key, port): it changes with the key, not with the period (window 0 is the
// message "0" whatever the period), and a code of 1970 opens nothing today.
//
// The text, one record a line, every line ending in '\n':
//
//   wicketry-nftables in force 1
//   version 0.4.1
//   pid 1234
//   config /etc/wicketry-nftables/config.yaml      ('\' and newline as \\ and \n)
//   leave_policy false
//   layout per-port                                (nft::Layout::name(); a record without it is per-port)
//   NAME false                                     (each fixed setting of the whole table)
//   port 22 period 30 tolerance 10 verdict drop NAME false NAME false keys 2 FP1 FP2 NAME true
//   end 1                                          (the number of port lines)
//
// The settings are those of config/settings_table.hpp, in its order: each
// `fixed` one always, before the keys; each `when_on` one after the
// fingerprints, and only when on.
//
// The layout line came after the first records: a reader that predates it
// refuses the text, and reads no record as in force.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <wicketry/mac.hpp>

#include "config/config.hpp"
#include "nftables/layout.hpp"
#include "nftables/plan.hpp"

namespace wicketry::install {

struct InForcePort {
    std::uint16_t port = 0;
    std::uint64_t period = 0;
    std::uint64_t tolerance = 0;
    nft::Verdict verdict = nft::Verdict::drop;
    std::vector<KnockCode> fingerprints;  // one per key, in key order
    config::Switches switches;

    bool operator==(const InForcePort&) const = default;
};

struct InForce {
    std::string version;
    std::uint64_t pid = 0;
    std::string config_path;
    bool leave_policy = false;
    // How the ports' objects are laid out in the table; one this build does not know is kept as named.
    std::string layout{nft::per_port_layout().name()};
    config::Switches switches;       // those of the whole table; the others at their defaults
    std::vector<InForcePort> ports;  // in port order

    bool operator==(const InForce&) const = default;
};

KnockCode key_fingerprint(std::string_view key, std::uint16_t port, std::uint64_t period);

// What `config` puts in force, for the process `pid` that read it from `config_path`.
InForce in_force(const config::Config& config, std::string version, std::uint64_t pid, std::string config_path);

// The port's settings as the plan needs them: the keys are stand-ins, as
// only their number shapes what is installed.
config::PortSettings port_settings(const InForcePort& port);

std::string format_in_force(const InForce& in_force);
// On failure, what is wrong with the text.
std::expected<InForce, std::string> parse_in_force(std::string_view text);

}  // namespace wicketry::install
