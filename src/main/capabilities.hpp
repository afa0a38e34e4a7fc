#pragma once
// Privilege reduction: the daemon keeps CAP_NET_ADMIN alone.

#include <cstdint>
#include <expected>
#include <vector>

#include "base/error_sources.hpp"

namespace wicketry {

enum class CapabilitySet { effective, permitted, inheritable };

inline constexpr int cap_net_admin = 12;
inline constexpr int last_known_capability = 40;

// The known capability numbers (0 to 40) held in one set of the calling thread.
std::expected<std::vector<int>, CapsError> read_capabilities(CapabilitySet set);

// Replaces one set of the calling thread; the other two stay as they are.
std::expected<void, CapsError> write_capabilities(CapabilitySet set, const std::vector<int>& capabilities);

// Leaves effective, inheritable and permitted (in that order) holding only
// CAP_NET_ADMIN. Without any permitted capability it changes nothing.
std::expected<void, CapsError> drop_capabilities();

}  // namespace wicketry
