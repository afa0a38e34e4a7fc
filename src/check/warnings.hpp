#pragma once
// Risks in a configuration the daemon accepts: weak or placeholder keys, a
// file others can read, a tolerance the client's default lag does not fit in,
// ports nobody can open. Each finding is one line that names the port or
// section, never a key.

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "install/forwarding.hpp"

namespace wicketry::check {

// Keys shorter than this are open to guessing.
inline constexpr std::size_t min_key_bytes = 16;

// Findings about the keys, tolerances and ports of `config`.
std::vector<std::string> config_warnings(const config::Config& config);

// The ports a host that forwards packets leaves unguarded: at most one line,
// none when `forwarding` is unknown.
std::vector<std::string> forwarding_warnings(const config::Config& config,
                                             const std::optional<install::Forwarding>& forwarding);

// A finding when a file of this mode can be read by its group or by others.
std::vector<std::string> mode_warnings(const std::string& path, mode_t mode);

// Ports that set guard_forwarded on a host that forwards nothing now: not a
// fault, so never counted for --strict. At most one line, none when unknown.
std::vector<std::string> forwarding_notes(const config::Config& config,
                                          const std::optional<install::Forwarding>& forwarding);

// Keys that several ports share: allowed, a code still opens only its own
// port, but worth knowing. One line per shared key.
std::vector<std::string> shared_key_notes(const config::Config& config);

}  // namespace wicketry::check
