// The sentences about ports that this host's forwarding leaves unguarded.
#include "install/forwarding_advice.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nftables/ruleset.hpp"

namespace wicketry::install {
namespace {

// Turns port plans and the host's forwarding switches into at most one sentence for the
// administrator. The warning is given only while forwarding is on and the note only while it is
// off, so the same arguments never yield both. Each picks its ports by hook, and gives nothing
// when no plan uses that hook.
std::vector<std::uint16_t> ports_on(std::span<const nft::PortPlan> plans, nft::Hook hook) {
    std::vector<std::uint16_t> ports;
    for (const auto& plan : plans)
        if (plan.hook == hook) ports.push_back(plan.port);
    return ports;
}

// "port 22" or "ports 22, 8443".
std::string port_words(const std::vector<std::uint16_t>& ports) {
    // An empty list would come out as "ports " with nothing after it, so both callers return
    // before this when no port matched.
    return fmt::format("{} {}", ports.size() == 1 ? "port" : "ports", fmt::join(ports, ", "));
}

}  // namespace

std::string forwarding_families(const Forwarding& forwarding) {
    if (forwarding.ipv4 && forwarding.ipv6) return "IPv4 and IPv6";
    if (forwarding.ipv4) return "IPv4";
    if (forwarding.ipv6) return "IPv6";
    // The warning never gets here, since it returns first unless on() holds.
    return "";
}

std::optional<std::string> forwarding_warning(std::span<const nft::PortPlan> plans, const Forwarding& forwarding) {
    if (!forwarding.on()) return std::nullopt;
    const auto ports = ports_on(plans, nft::Hook::input);
    if (ports.empty()) return std::nullopt;
    // Picks singular or plural for the whole sentence: one port gives "port 22 guards" and "it",
    // two give "ports 22, 8443 guard" and "them".
    const bool one = ports.size() == 1;
    return fmt::format(
        "This host forwards packets ({}), but {} {} only connections to its own sockets: connections it forwards "
        "or publishes to {} (containers, VMs) are not guarded; set guard_forwarded: true for {}",
        forwarding_families(forwarding), port_words(ports), one ? "guards" : "guard", one ? "it" : "them",
        one ? "it" : "them");
}

std::optional<std::string> forwarding_note(std::span<const nft::PortPlan> plans, const Forwarding& forwarding) {
    if (forwarding.on()) return std::nullopt;
    const auto ports = ports_on(plans, nft::Hook::prerouting);
    if (ports.empty()) return std::nullopt;
    const bool one = ports.size() == 1;
    return fmt::format(
        "{} {} guard_forwarded, but this host forwards no packets now; {} guarded on {} all the same, which also "
        "covers connections to this host",
        port_words(ports), one ? "sets" : "set", one ? "it is" : "they are", nft::ruleset::prerouting_chain.name);
}

}  // namespace wicketry::install
