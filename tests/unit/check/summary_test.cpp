// The checker's summary: one line per port, the opt-in settings named only when on.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "check/summary.hpp"
#include "wicketry_test/config_builders.hpp"

namespace wicketry::check {
namespace {

using test_support::config;
using test_support::Port;
using test_support::with_log_knocks;

struct Case {
    // Also the suffix of the generated test's name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    config::Config config;
    std::string summary;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Summarise : public ::testing::TestWithParam<Case> {};

// The whole text is compared, so the order of ports, the order of settings and the final line feed
// all count.
TEST_P(Summarise, OneLinePerPort) { EXPECT_EQ(summarise(GetParam().config), GetParam().summary); }

INSTANTIATE_TEST_SUITE_P(
    Settings, Summarise,
    ::testing::Values(
        Case{"guard_forwarded_on_one_port",
             config({{22, Port().psk("a")}, {8443, Port().psk("b").reject(true).guard_forwarded(true)}}),
             "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false\n"
             "port 8443: 1 key, period 30s, tolerance 10s, verdict reject, leave_policy false, guard_forwarded true\n"},
        // Set to false, it is the default and not named.
        Case{"guard_forwarded_false", config({{22, Port().psk("a").guard_forwarded(false)}}),
             "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false\n"},
        Case{"after_log_knocks",
             with_log_knocks(config({{22, Port().psk("a")}}, Port().guard_forwarded(true), true), true),
             "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy true, log_knocks true, "
             "guard_forwarded true\n"},
        Case{"reuse_from_source_last",
             with_log_knocks(config({{22, Port().psk("a").reuse_from_source(true)}, {23, Port().psk("b")}},
                                    Port().guard_forwarded(true)),
                             true),
             "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false, log_knocks true, "
             "guard_forwarded true, reuse_from_source true\n"
             "port 23: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false, log_knocks true, "
             "guard_forwarded true\n"},
        Case{"reuse_from_source_false", config({{22, Port().psk("a")}}, Port().reuse_from_source(false)),
             "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each setting of the table, on, is named at the end of the port's line.
TEST(SummariseSettings, EverySettingOnIsNamed) {
    const std::string line = "port 22: 1 key, period 30s, tolerance 10s, verdict drop, leave_policy false";
    // Walks the settings table itself, so a setting added there is tested here without a new case.
    for (const auto& setting : config::settings_table) {
        // A fresh configuration each round keeps one setting on at a time; otherwise earlier ones
        // would show up in the line too.
        auto on = config({{22, Port().psk("a")}});
        // A table-wide setting lives in the configuration's own switches, the others in those of
        // the port. The entry's `written` is a pointer to member, which selects the switch to turn
        // on.
        if (setting.scope == config::Scope::table)
            on.switches.*setting.written = true;
        else
            on.ports[22].switches.*setting.written = true;
        EXPECT_EQ(summarise(on), fmt::format("{}, {} true\n", line, setting.name));
    }
}

}  // namespace
}  // namespace wicketry::check
