/*
 * Checks what a Config means once it exists, on values put together in memory by the test_support
 * builders and without any YAML. One table of cases passes a Config and a port to resolve_port and
 * compares the complete PortSettings; another compares pairs of Configs with ==. The two look at
 * the same data differently: resolution turns an unset field into the global or default value,
 * while equality keeps unset apart from a written default. The plain tests cover the list of
 * resolved ports and the settings that belong to the whole table. No state is shared between
 * tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "wicketry_test/config_builders.hpp"

namespace wicketry::config {
namespace {

using test_support::config;
using test_support::list;
using test_support::Port;
using test_support::single;

using Strings = std::vector<std::string>;

struct ResolutionCase {
    const char* name;
    Config config;
    // Need not be listed in config: one case asks for port 80 of a Config without ports and still
    // expects the global settings.
    std::uint16_t port;
    // Filled by position, so a new or moved member of PortSettings or of its nested switches means
    // going through the cases again.
    PortSettings expected;
};

// Names the case instead of dumping its bytes.
void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

class Resolution : public ::testing::TestWithParam<ResolutionCase> {};

// Each setting is looked up on its own: a port may take its key from global and its tolerance from
// the defaults (period 30, tolerance 10, switches off). A written 0, false or empty list counts as
// set and hides the global value. An empty key list therefore comes in two forms, told apart by
// has_key_source: true for `psk: []`, false when no section names a key.
TEST_P(Resolution, PortThenGlobalThenDefault) {
    EXPECT_EQ(resolve_port(GetParam().config, GetParam().port), GetParam().expected);
}

// Expected: port, keys, has_key_source, period, tolerance, reject, then log_knocks, guard_forwarded and
// reuse_from_source.
INSTANTIATE_TEST_SUITE_P(
    Settings, Resolution,
    ::testing::Values(
        ResolutionCase{"defaults",
                       config({{22, Port().psk("k")}}),
                       22,
                       {22, Strings{"k"}, true, 30, 10, false, {false, false, false}}},
        ResolutionCase{
            "global_fills_in",
            config({{22, Port()}},
                   Port().psk("g").period(60).tolerance(5).reject(true).guard_forwarded(true).reuse_from_source(true)),
            22,
            {22, Strings{"g"}, true, 60, 5, true, {false, true, true}}},
        ResolutionCase{
            "port_overrides_global",
            config({{22, Port()
                             .psk(list({"a", "b"}))
                             .period(90)
                             .tolerance(0)
                             .reject(false)
                             .guard_forwarded(false)
                             .reuse_from_source(false)}},
                   Port().psk("g").period(60).tolerance(5).reject(true).guard_forwarded(true).reuse_from_source(true)),
            22,
            {22, Strings{"a", "b"}, true, 90, 0, false, {false, false, false}}},
        ResolutionCase{
            "port_sets_what_global_leaves_unset",
            config({{22, Port().guard_forwarded(true).reuse_from_source(true)}, {23, Port()}}, Port().psk("g")),
            22,
            {22, Strings{"g"}, true, 30, 10, false, {false, true, true}}},
        ResolutionCase{"reuse_of_one_port_is_not_another_ports",
                       config({{22, Port().reuse_from_source(true)}, {23, Port()}}, Port().psk("g")),
                       23,
                       {23, Strings{"g"}, true, 30, 10, false, {false, false, false}}},
        ResolutionCase{"empty_list_is_own_keys",
                       config({{22, Port().psk(list({}))}}, Port().psk("g")),
                       22,
                       {22, Strings{}, true, 30, 10, false, {false, false, false}}},
        ResolutionCase{"unlisted_port_gets_global",
                       config({}, Port().psk("g").period(45)),
                       80,
                       {80, Strings{"g"}, true, 45, 10, false, {false, false, false}}},
        ResolutionCase{"log_knocks_reaches_every_port",
                       test_support::with_log_knocks(config({{22, Port().psk("k")}}), true),
                       22,
                       {22, Strings{"k"}, true, 30, 10, false, {true, false, false}}},
        ResolutionCase{"no_key_anywhere",
                       config({{22, Port()}}),
                       22,
                       {22, Strings{}, false, 30, 10, false, {false, false, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// In port order, each port as resolve_port has it.
TEST(ResolvePorts, EveryListedPortInPortOrder) {
    // 443 is given first on purpose: the result has to come in port order, not in the order of
    // writing. Port 22 has no key of its own and takes "g", while 443 keeps "b".
    const auto c = config({{443, Port().psk("b")}, {22, Port().period(60)}}, Port().psk("g"));
    EXPECT_EQ(resolve_ports(c), (std::vector{resolve_port(c, 22), resolve_port(c, 443)}));
    // A global section alone yields no entries, although resolve_port would answer for any port
    // asked of it.
    EXPECT_TRUE(resolve_ports(config({}, Port().psk("g"))).empty());
}

// The field has three states, unset, false and true; unset and false come out the same here but
// are different Configs to ==.
TEST(LeavePolicy, TrueOnlyWhenSetToTrue) {
    EXPECT_FALSE(leave_policy(config({})));
    EXPECT_FALSE(leave_policy(config({}, std::nullopt, false)));
    EXPECT_TRUE(leave_policy(config({}, std::nullopt, true)));
}

TEST(TableSwitches, TrueOnlyWhenSetToTrue) {
    EXPECT_FALSE(table_switches(config({})).log_knocks);
    EXPECT_FALSE(table_switches(test_support::with_log_knocks(config({}), false)).log_knocks);
    EXPECT_TRUE(table_switches(test_support::with_log_knocks(config({}), true)).log_knocks);
    // A per-port setting in `global` is not one of the whole table.
    EXPECT_EQ(table_switches(config({}, Port().guard_forwarded(true))), Switches{});
}

// Equality is on the configuration as written, not on what it resolves to.
struct EqualityCase {
    const char* name;
    Config a;
    Config b;
    // The result expected of ==, whichever side each Config stands on.
    bool equal;
};

// Names the case instead of dumping its bytes.
void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

class Equality : public ::testing::TestWithParam<EqualityCase> {};

TEST_P(Equality, AsWritten) {
    const auto& [name, a, b, equal] = GetParam();
    // Compared in both directions, so that an operator that looks at one side's optional fields
    // only would be noticed.
    EXPECT_EQ(a == b, equal);
    EXPECT_EQ(b == a, equal);
}

// Apart from the first pair, the two sides are meant to differ. Many of them resolve to the same
// settings all the same: a period of 30 against none, one key against a list of that one key, or a
// key moved from port 22 to global. Equality has to report these as different, because it compares
// what was written. The order of keys in a list counts as well.
INSTANTIATE_TEST_SUITE_P(
    Configs, Equality,
    ::testing::Values(
        EqualityCase{"same", config({{22, Port().psk("a")}}, Port().period(60), true),
                     config({{22, Port().psk("a")}}, Port().period(60), true), true},
        EqualityCase{"period_30_vs_unset", config({{22, Port().psk("a").period(30)}}), config({{22, Port().psk("a")}}),
                     false},
        EqualityCase{"single_vs_one_element_list", config({{22, Port().psk("a")}}),
                     config({{22, Port().psk(list({"a"}))}}), false},
        EqualityCase{"list_order", config({{22, Port().psk(list({"a", "b"}))}}),
                     config({{22, Port().psk(list({"b", "a"}))}}), false},
        EqualityCase{"psk_moved_to_global", config({{22, Port().psk("a")}}), config({{22, Port()}}, Port().psk("a")),
                     false},
        EqualityCase{"leave_policy_unset_vs_false", config({}), config({}, std::nullopt, false), false},
        EqualityCase{"log_knocks_unset_vs_false", config({}), test_support::with_log_knocks(config({}), false), false},
        EqualityCase{"guard_forwarded_unset_vs_false", config({{22, Port().psk("a")}}),
                     config({{22, Port().psk("a").guard_forwarded(false)}}), false},
        EqualityCase{"reuse_from_source_unset_vs_false", config({{22, Port().psk("a")}}),
                     config({{22, Port().psk("a").reuse_from_source(false)}}), false},
        EqualityCase{"log_knocks_on_vs_off", test_support::with_log_knocks(config({}), true),
                     test_support::with_log_knocks(config({}), false), false},
        EqualityCase{"global_unset_vs_empty", config({}), config({}, Port()), false},
        EqualityCase{"different_port", config({{22, Port().psk("a")}}), config({{23, Port().psk("a")}}), false},
        EqualityCase{"extra_port", config({{22, Port().psk("a")}}),
                     config({{22, Port().psk("a")}, {23, Port().psk("a")}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wicketry::config
