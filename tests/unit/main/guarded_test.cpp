// What the daemon says about a configuration it takes up: the ports it guards
// (never a key) and what a reload changed, from the settings each port resolves to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/guarded.hpp"
#include "wicketry_test/config_builders.hpp"
#include "wicketry_test/log_capture.hpp"

namespace wicketry {
namespace {

using test_support::config;
using test_support::list;
using test_support::LogCapture;
using test_support::Port;

// The ports set only what differs from the defaults, and the lines show the resolved values:
// tolerance 5s reaches all five from the second argument of config(), and 443 alone has a period
// of its own, 60 instead of 30. An empty key list still gets its line, with "0 keys".
TEST(GuardedPorts, OneInfoLinePerPortWithResolvedSettingsAndNoKey) {
    auto log = LogCapture::core(spdlog::level::debug);
    log_guarded_ports(config({{22, Port().psk("secret-one")},
                              {443, Port().psk(list({})).period(60).reject(true)},
                              {8443, Port().psk("secret-two").guard_forwarded(true)},
                              {8444, Port().psk("secret-three").reuse_from_source(true)},
                              {8445, Port().psk("secret-four").guard_forwarded(true).reuse_from_source(true)}},
                             Port().tolerance(5)),
                      std::nullopt);
    // ElementsAre compares whole lines in port order, so a key that slipped into one would fail
    // the match. The optional endings add up: 8443 and 8444 show one each, and 8445 shows both,
    // forwarding first.
    EXPECT_THAT(log.at(spdlog::level::info),
                ::testing::ElementsAre(
                    "Guarding port 22: 1 key, period 30s, tolerance 5s, verdict drop",
                    "Guarding port 443: 0 keys, period 60s, tolerance 5s, verdict reject",
                    "Guarding port 8443: 1 key, period 30s, tolerance 5s, verdict drop, forwarded connections too",
                    "Guarding port 8444: 1 key, period 30s, tolerance 5s, verdict drop, a code reusable from its "
                    "knocking address",
                    "Guarding port 8445: 1 key, period 30s, tolerance 5s, verdict drop, forwarded connections too, a "
                    "code reusable from its knocking address"));
    // Counts the records of every level from debug up, so an extra line outside info, which the
    // match above does not see, fails here.
    EXPECT_EQ(log.records().size(), 5U);
}

// An empty forwarding means that the host's state is not known, unlike {false, false}, which says
// that it forwards nothing. warnings is the full list expected, so an empty one demands silence at
// that level.
struct ForwardingCase {
    const char* name;
    config::Config config;
    std::optional<install::Forwarding> forwarding;
    std::vector<std::string> warnings;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const ForwardingCase& c, std::ostream* os) { *os << c.name; }

class ForwardingWarning : public ::testing::TestWithParam<ForwardingCase> {};

// At most one WARN, after the ports' lines; the sentence itself is the install module's.
TEST_P(ForwardingWarning, OnlyWhenForwardingLeavesPortsUnguarded) {
    auto log = LogCapture::core(spdlog::level::debug);
    log_guarded_ports(GetParam().config, GetParam().forwarding);
    EXPECT_EQ(log.at(spdlog::level::warn), GetParam().warnings);
    // The order can be checked only where a warning is due: in the other cases the last record is
    // a port's info line.
    if (!GetParam().warnings.empty()) {
        EXPECT_EQ(log.records().back().level, spdlog::level::warn);
    }
}

// One port of each kind: the warning has to name 22 and leave out 8443, which guards forwarded
// connections already.
const auto mixed = config({{22, Port().psk("a")}, {8443, Port().psk("b").guard_forwarded(true)}});

// The two flags of Forwarding are IPv4 and IPv6 in that order, so {true, false} gives "(IPv4)" in
// the text. Silence has three separate causes: nothing is forwarded, the state is unknown, or no
// port is left unguarded although both families forward. The lambda makes test names of the case
// names, so these must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardingWarning,
    ::testing::Values(
        ForwardingCase{"ipv4_forwarding",
                       mixed,
                       install::Forwarding{true, false},
                       {"This host forwards packets (IPv4), but port 22 guards only connections to its own sockets: "
                        "connections it forwards or publishes to it (containers, VMs) are not guarded; set "
                        "guard_forwarded: true for it"}},
        ForwardingCase{"no_forwarding", mixed, install::Forwarding{false, false}, {}},
        ForwardingCase{"forwarding_unknown", mixed, std::nullopt, {}},
        // The global setting reaches every port.
        ForwardingCase{"every_port_guards_forwarded",
                       config({{22, Port().psk("a")}, {8443, Port().psk("b")}}, Port().guard_forwarded(true)),
                       install::Forwarding{true, true},
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each entry gives the parent's path, the field, its line and column, and a suggestion if there is
// one. An empty path drops the "in ..." part of the sentence, and an absent suggestion drops the
// question at the end.
TEST(GuardedPorts, UnknownFieldsAreOneWarningEach) {
    auto log = LogCapture::core(spdlog::level::debug);
    log_unknown_fields("/etc/w.yaml", {{"ports.22", "perod", 4, 5, "period"}, {"", "x", 9, 1, std::nullopt}});
    EXPECT_THAT(log.at(spdlog::level::warn),
                ::testing::ElementsAre(
                    "Config at '/etc/w.yaml': unknown field `perod` in ports.22 at line 4 column 5 is ignored; did "
                    "you mean `period`?",
                    "Config at '/etc/w.yaml': unknown field `x` at line 9 column 1 is ignored"));
}

struct Change {
    const char* name;
    config::Config before;
    config::Config after;
    std::string text;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ReloadChanges : public ::testing::TestWithParam<Change> {};

TEST_P(ReloadChanges, NameThePorts) { EXPECT_EQ(reload_changes(GetParam().before, GetParam().after), GetParam().text); }

// In the first case 22 is the same on both sides and stays unnamed, 80 is gone, 443 differs by
// reject, and 8443 and 9000 are new; a group without ports is left out of the sentence, as the
// later cases show. In global_tolerance port 23 had set 3 itself, so only 22 moves. The third
// argument of config() is leave_policy, which belongs to no port and is reported after the
// semicolon.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadChanges,
    ::testing::Values(Change{"added_removed_changed",
                             config({{22, Port().psk("a")}, {80, Port().psk("b")}, {443, Port().psk("c")}}),
                             config({{22, Port().psk("a")},
                                     {443, Port().psk("c").reject(true)},
                                     {8443, Port().psk("d")},
                                     {9000, Port().psk("e")}}),
                             "Reload changed ports: added 8443, 9000; removed 80; changed 443"},
                      // A global setting changes every port that takes it from there.
                      Change{"global_tolerance", config({{22, Port().psk("a")}, {23, Port().psk("b").tolerance(3)}}),
                             config({{22, Port().psk("a")}, {23, Port().psk("b").tolerance(3)}}, Port().tolerance(3)),
                             "Reload changed ports: changed 22"},
                      Change{"new_key", config({{22, Port().psk("a")}}), config({{22, Port().psk(list({"b", "a"}))}}),
                             "Reload changed ports: changed 22"},
                      // Its jump moves to prerouting.
                      Change{"guard_forwarded", config({{22, Port().psk("a")}, {23, Port().psk("b")}}),
                             config({{22, Port().psk("a").guard_forwarded(true)}, {23, Port().psk("b")}}),
                             "Reload changed ports: changed 22"},
                      // The same keys written another way resolve to the same settings.
                      Change{"same_settings_written_differently", config({{22, Port().psk("a").period(30)}}),
                             config({{22, Port().psk(list({"a"}))}}), "Reload changed no port"},
                      // The knock log is switched for the whole table, not per port.
                      Change{"log_knocks_only", config({{22, Port().psk("a")}}),
                             test_support::with_log_knocks(config({{22, Port().psk("a")}}), true), "Reload changed no port"},
                      Change{"leave_policy_only", config({{22, Port().psk("a")}}),
                             config({{22, Port().psk("a")}}, std::nullopt, true),
                             "Reload changed no port; leave_policy is now true"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wicketry
