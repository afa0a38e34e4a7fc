#pragma once
// Where the daemon and its checker look for things by default.

namespace wicketry {

inline constexpr const char* default_config_path = "/etc/wicketry-nftables/config.yaml";
inline constexpr const char* default_state_dir = "/var/lib/wicketry-nftables";
inline constexpr const char* default_lock_dir = "/run/wicketry-nftables";

}  // namespace wicketry
