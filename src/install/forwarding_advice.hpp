#pragma once
// What to tell an administrator about ports and this host's forwarding: the
// same sentences in the daemon's log and from wicketry-nftables-check. Pure:
// the caller reads the sysctls (forwarding.hpp).

#include <optional>
#include <span>
#include <string>

#include "install/forwarding.hpp"
#include "nftables/plan.hpp"

namespace wicketry::install {

// "IPv4", "IPv6" or "IPv4 and IPv6": the families that forward; empty when none does.
std::string forwarding_families(const Forwarding& forwarding);

// When this host forwards packets, the warning that names the ports guarded on
// `input`, which never see the connections it forwards or publishes; none when
// it forwards nothing or every port is guarded on `prerouting`.
std::optional<std::string> forwarding_warning(std::span<const nft::PortPlan> plans, const Forwarding& forwarding);

// When this host forwards nothing, the note that names the ports guarded on
// `prerouting` all the same; not a fault, since a container engine typically
// turns forwarding on only when it starts.
std::optional<std::string> forwarding_note(std::span<const nft::PortPlan> plans, const Forwarding& forwarding);

}  // namespace wicketry::install
