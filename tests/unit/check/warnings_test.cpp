// The checker's findings about a configuration on this host's forwarding: the
// warning counts for --strict, the note never does; nothing when unknown.
#include <gtest/gtest.h>

#include "check/warnings.hpp"
#include "wicketry_test/config_builders.hpp"

namespace wicketry::check {
namespace {

using testing::config;
using testing::Port;

using Lines = std::vector<std::string>;

struct Case {
    const char* name;
    config::Config config;
    std::optional<install::Forwarding> forwarding;
    Lines warnings;
    Lines notes;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Forwarding : public ::testing::TestWithParam<Case> {};

TEST_P(Forwarding, WarningsAndNotes) {
    const auto& c = GetParam();
    EXPECT_EQ(forwarding_warnings(c.config, c.forwarding), c.warnings);
    EXPECT_EQ(forwarding_notes(c.config, c.forwarding), c.notes);
}

const auto mixed =
    config({{22, Port().psk("a")}, {2222, Port().psk("b")}, {8443, Port().psk("c").guard_forwarded(true)}});

INSTANTIATE_TEST_SUITE_P(
    Host, Forwarding,
    ::testing::Values(
        Case{"forwarding_host",
             mixed,
             install::Forwarding{true, true},
             {"This host forwards packets (IPv4 and IPv6), but ports 22, 2222 guard only connections to its own "
              "sockets: connections it forwards or publishes to them (containers, VMs) are not guarded; set "
              "guard_forwarded: true for them"},
             {}},
        Case{"host_forwarding_nothing",
             mixed,
             install::Forwarding{false, false},
             {},
             {"port 8443 sets guard_forwarded, but this host forwards no packets now; it is guarded on prerouting all "
              "the same, which also covers connections to this host"}},
        Case{"forwarding_unknown", mixed, std::nullopt, {}, {}},
        // The global setting, with a port that turns it off again.
        Case{"global_setting",
             config({{22, Port().psk("a")}, {8443, Port().psk("c").guard_forwarded(false)}},
                    Port().guard_forwarded(true)),
             install::Forwarding{false, true},
             {"This host forwards packets (IPv6), but port 8443 guard only connections to its own sockets: connections "
              "it forwards or publishes to them (containers, VMs) are not guarded; set guard_forwarded: true for them"},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wicketry::check
