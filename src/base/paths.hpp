#pragma once
// Where the daemon and its checker look for things by default.

namespace wicketry {

inline constexpr const char* default_config_path = "/etc/wicketry-nftables/config.yaml";

}  // namespace wicketry
