// The warning and the note about ports and this host's forwarding, as the
// daemon logs them and the checker prints them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/forwarding_advice.hpp"

namespace wicketry::install {
namespace {

using nft::Hook;

// The unnamed namespace keeps this type apart from the Case in forwarding_test.cpp, which has
// other fields.
struct Case {
    const char* name;
    std::vector<std::pair<std::uint16_t, Hook>> ports;
    Forwarding forwarding;
    // Expected when the host forwards in at least one family and at least one port is on input;
    // otherwise none.
    std::optional<std::string> warning;
    // The reverse: expected when the host forwards in neither family and at least one port is on
    // prerouting. The two conditions exclude each other, so no row has both texts.
    std::optional<std::string> note;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ForwardingAdvice : public ::testing::TestWithParam<Case> {};

// Each row asks for both texts from the same plans, so a row for one of them also proves that the
// other stays silent.
TEST_P(ForwardingAdvice, WarningAndNote) {
    const auto& c = GetParam();
    std::vector<nft::PortPlan> plans;
    // Only port and hook are set. The other fields of a plan keep their defaults, so advice that
    // came to depend on one of them would need a new column here.
    for (const auto& [port, hook] : c.ports) {
        auto& plan = plans.emplace_back();
        plan.port = port;
        plan.hook = hook;
    }
    EXPECT_EQ(forwarding_warning(plans, c.forwarding), c.warning);
    EXPECT_EQ(forwarding_note(plans, c.forwarding), c.note);
}

// Forwarding lists IPv4 first, then IPv6, and {} is a host that forwards neither. The rows with
// one port and with several differ in grammar as well as in the list: "port 8443 sets" and "it is"
// become "ports 8443, 9000 set" and "they are".
INSTANTIATE_TEST_SUITE_P(
    Sentences, ForwardingAdvice,
    ::testing::Values(
        Case{"one_port_ipv4",
             {{22, Hook::input}},
             {true, false},
             "This host forwards packets (IPv4), but port 22 guard only connections to its own sockets: connections "
             "it forwards or publishes to them (containers, VMs) are not guarded; set guard_forwarded: true for them",
             std::nullopt},
        // Only the ports on input are named.
        Case{"several_ports_ipv6",
             {{22, Hook::input}, {8443, Hook::input}, {9000, Hook::prerouting}},
             {false, true},
             "This host forwards packets (IPv6), but ports 22, 8443 guard only connections to its own sockets: "
             "connections it forwards or publishes to them (containers, VMs) are not guarded; set guard_forwarded: "
             "true for them",
             std::nullopt},
        Case{"both_families",
             {{8443, Hook::input}},
             {true, true},
             "This host forwards packets (IPv4 and IPv6), but port 8443 guard only connections to its own sockets: "
             "connections it forwards or publishes to them (containers, VMs) are not guarded; set guard_forwarded: "
             "true for them",
             std::nullopt},
        Case{"forwarding_and_every_port_on_prerouting",
             {{22, Hook::prerouting}, {8443, Hook::prerouting}},
             {true, true},
             std::nullopt,
             std::nullopt},
        Case{"no_forwarding_and_no_port_on_prerouting", {{22, Hook::input}}, {}, std::nullopt, std::nullopt},
        Case{"no_ports", {}, {true, true}, std::nullopt, std::nullopt},
        Case{"note_for_one_port",
             {{22, Hook::input}, {8443, Hook::prerouting}},
             {},
             std::nullopt,
             "port 8443 sets guard_forwarded, but this host forwards no packets now; it is guarded on prerouting all "
             "the same, which also covers connections to this host"},
        Case{"note_for_several_ports",
             {{8443, Hook::prerouting}, {9000, Hook::prerouting}},
             {},
             std::nullopt,
             "ports 8443, 9000 set guard_forwarded, but this host forwards no packets now; they are guarded on "
             "prerouting all the same, which also covers connections to this host"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wicketry::install
