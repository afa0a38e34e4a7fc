#pragma once
// Risks in a configuration the daemon accepts: weak or placeholder keys, a
// file others can read, a tolerance the client's default lag does not fit in,
// ports nobody can open, a port section that replaces another, more ports than
// were measured, too many codes valid at once, ports a forwarding host leaves
// unguarded. Notes say what is worth knowing but no fault (shared keys,
// prerouting on a host that forwards nothing). Each finding is one line, and
// none shows a key.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/repeated_port.hpp"
#include "install/forwarding.hpp"

namespace wicketry::check {

// Keys shorter than this are open to guessing.
inline constexpr std::size_t min_key_bytes = 16;

// With this many ports, set-up, a reload and a window change each took under
// a second when measured; the cost per port grows with their number.
inline constexpr std::size_t measured_ports = 1000;

// Codes one port may keep valid at once (keys × windows) before the checker
// warns: each is a way in for a guesser and an element of the valid set.
inline constexpr std::uint64_t max_codes_valid_at_once = 64;

// Findings about the keys, tolerances and ports of `config`.
std::vector<std::string> config_warnings(const config::Config& config);

// One line per port the file lists more than once, naming the section used.
std::vector<std::string> repeated_port_warnings(const std::vector<config::RepeatedPort>& repeated);

// The ports a host that forwards packets leaves unguarded: at most one line,
// none when `forwarding` is unknown.
std::vector<std::string> forwarding_warnings(const config::Config& config,
                                             const std::optional<install::Forwarding>& forwarding);

// A finding when a file of this mode can be read by its group or by others.
std::vector<std::string> mode_warnings(const std::string& path, mode_t mode);

// Ports guarded on prerouting on a host that forwards nothing now: not a
// fault, so never counted for --strict. At most one line, none when unknown.
std::vector<std::string> forwarding_notes(const config::Config& config,
                                          const std::optional<install::Forwarding>& forwarding);

// Keys that several ports share: allowed, a code still opens only its own
// port, but worth knowing. One line per shared key.
std::vector<std::string> shared_key_notes(const config::Config& config);

}  // namespace wicketry::check
