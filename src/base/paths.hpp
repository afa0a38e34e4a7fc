#pragma once
// Where the daemon and its checker look for things by default.

namespace wicketry {

inline constexpr const char* default_config_path = "/etc/wicketry-nftables/config.yaml";
inline constexpr const char* default_state_dir = "/var/lib/wicketry-nftables";
inline constexpr const char* default_lock_dir = "/run/wicketry-nftables";
// The folder of the lock that keeps one daemon per network namespace, whatever
// --lock-dir says: only root can make files in it.
inline constexpr const char* namespace_lock_dir = "/run/wicketry-nftables";

}  // namespace wicketry
