// What the configuration file would change at a reload, from the settings a
// daemon published and the file, both as install::in_force() makes them.
#include <gtest/gtest.h>

#include "config/load.hpp"
#include "ctl/pending.hpp"

namespace wicketry::ctl {
namespace {

// Turns YAML into the settings that get compared. The other arguments of in_force are the same on
// every call, so two results can differ only through the YAML. A document that fails to parse
// throws, which fails the test with the parser's message instead of comparing nothing.
install::InForce settings_of(const std::string& yaml) {
    auto parsed = config::parse_config(yaml, "test.yaml");
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return install::in_force(*parsed, "0.4.1", 1, "test.yaml");
}

// Two documents and the changes that lead from the first to the second; an empty list means that
// they amount to the same settings.
struct Case {
    const char* name;
    const char* in_force;
    const char* file;
    std::vector<PendingChange> expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Pending : public ::testing::TestWithParam<Case> {};

TEST_P(Pending, Changes) {
    const auto& c = GetParam();
    // The settings in force come first and the file second; swapped, an added port would count as
    // removed. The vectors are compared in order, so the sequence of the changes is checked too.
    EXPECT_EQ(pending_changes(settings_of(c.in_force), settings_of(c.file)), c.expected);
}

// Sets nothing but keys, so the cases also pin the defaults: a period of 30s, a tolerance of 10s,
// the verdict drop, and false for the switches.
constexpr const char* base = "ports: {22: {psk: [a, b]}, 80: {psk: c}}\n";

// Settings are compared per port after global values are applied: a global period of 30 equals the
// default and changes nothing, while a global tolerance of 5 is reported for both 22 and 80. Keys
// compare in order, so [b, a] against [a, b] is a change, and the text says only that keys
// changed, not which. Ports come in ascending order, and leave_policy, which has no port, follows
// them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pending,
    ::testing::Values(Case{"unchanged", base, base, {}},
                      // The same settings written otherwise: from global, one key as a list.
                      Case{"unchanged_in_another_form",
                           base,
                           "global: {period: 30}\nports: {22: {psk: [a, b]}, 80: {psk: [c]}}\n",
                           {}},
                      Case{"port_added",
                           base,
                           "ports: {22: {psk: [a, b]}, 80: {psk: c}, 443: {psk: d}}\n",
                           {{443, Change::added, {}}}},
                      Case{"port_removed", base, "ports: {80: {psk: c}}\n", {{22, Change::removed, {}}}},
                      Case{"period",
                           base,
                           "ports: {22: {psk: [a, b], period: 60}, 80: {psk: c}}\n",
                           {{22, Change::changed, {"period 30s → 60s"}}}},
                      Case{"tolerance_and_verdict_through_global",
                           base,
                           "global: {tolerance: 5, reject: true}\nports: {22: {psk: [a, b]}, 80: {psk: c}}\n",
                           {{22, Change::changed, {"tolerance 10s → 5s", "verdict drop → reject"}},
                            {80, Change::changed, {"tolerance 10s → 5s", "verdict drop → reject"}}}},
                      Case{"a_key_replaced",
                           base,
                           "ports: {22: {psk: [a, x]}, 80: {psk: c}}\n",
                           {{22, Change::changed, {"keys changed"}}}},
                      Case{"a_key_added",
                           base,
                           "ports: {22: {psk: [a, b]}, 80: {psk: [c, d]}}\n",
                           {{80, Change::changed, {"keys changed"}}}},
                      Case{"keys_reordered",
                           base,
                           "ports: {22: {psk: [b, a]}, 80: {psk: c}}\n",
                           {{22, Change::changed, {"keys changed"}}}},
                      Case{"log_knocks_and_guard_forwarded",
                           base,
                           "log_knocks: true\nports: {22: {psk: [a, b], guard_forwarded: true}, 80: {psk: c}}\n",
                           {{22, Change::changed, {"log_knocks false → true", "guard_forwarded false → true"}},
                            {80, Change::changed, {"log_knocks false → true"}}}},
                      Case{"reuse_from_source_on_one_port_off_on_another",
                           "ports: {22: {psk: [a, b]}, 80: {psk: c, reuse_from_source: true}}\n",
                           "ports: {22: {psk: [a, b], reuse_from_source: true}, 80: {psk: c}}\n",
                           {{22, Change::changed, {"reuse_from_source false → true"}},
                            {80, Change::changed, {"reuse_from_source true → false"}}}},
                      Case{
                          "leave_policy_comes_last",
                          base,
                          "leave_policy: true\nports: {22: {psk: [a, b]}}\n",
                          {{80, Change::removed, {}}, {std::nullopt, Change::changed, {"leave_policy false → true"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each setting of the table, turned on in the file, is a change of its own.
TEST(PendingSettings, EverySettingTurnedOnIsNamed) {
    // A setting added to the table is tested here without a new case. It must be off by default,
    // or turning it on would change nothing and the list would be empty.
    for (const auto& setting : config::settings_table) {
        const std::string name(setting.name);
        // A table-wide setting goes on a line of its own above the ports; any other is set on port
        // 22 alone, with the rest as in base.
        const auto file = setting.scope == config::Scope::table
                              ? name + ": true\n" + base
                              : "ports: {22: {psk: [a, b], " + name + ": true}, 80: {psk: c}}\n";
        const auto changes = pending_changes(settings_of(base), settings_of(file));
        ASSERT_FALSE(changes.empty()) << name;
        // Only the first change is compared, since a table-wide setting such as log_knocks is
        // reported again for port 80. Port 22 comes first in both forms.
        EXPECT_EQ(changes.front(), (PendingChange{22, Change::changed, {name + " false → true"}}));
    }
}

}  // namespace
}  // namespace wicketry::ctl
