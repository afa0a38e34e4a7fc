// The checker's findings: about the codes a configuration keeps valid, about
// ports the file lists more than once, and on this host's forwarding (the
// warning counts for --strict, the note never does; nothing when unknown).
#include <gtest/gtest.h>

#include "check/warnings.hpp"
#include "wicketry_test/config_builders.hpp"

namespace wicketry::check {
namespace {

using test_support::config;
using test_support::Port;

using Lines = std::vector<std::string>;

// One row states both lists for the same input, so an empty list is a check as well: a finding
// must not turn up as both warning and note. An absent `forwarding` stands for a host whose state
// is unknown.
struct Case {
    const char* name;
    config::Config config;
    std::optional<install::Forwarding> forwarding;
    Lines warnings;
    Lines notes;
};

// Without this a failing case would be shown as the bytes of its configuration.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Shares its name with install::Forwarding, which is why the host's state is written with its
// namespace throughout.
class Forwarding : public ::testing::TestWithParam<Case> {};

TEST_P(Forwarding, WarningsAndNotes) {
    const auto& c = GetParam();
    EXPECT_EQ(forwarding_warnings(c.config, c.forwarding), c.warnings);
    EXPECT_EQ(forwarding_notes(c.config, c.forwarding), c.notes);
}

// Two ports without the guard and one with it, so the same configuration gives a warning on a host
// that forwards and a note on one that does not. The two unguarded ports also bring out the plural
// wording.
const auto mixed =
    config({{22, Port().psk("a")}, {2222, Port().psk("b")}, {8443, Port().psk("c").guard_forwarded(true)}});

// The first flag is IPv4 and the second IPv6: {false, true} in the last case yields "(IPv6)"
// alone. There, port 22 takes the guard from the global setting and only port 8443, which turns it
// off, is named, in the singular wording.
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
        Case{
            "global_setting",
            config({{22, Port().psk("a")}, {8443, Port().psk("c").guard_forwarded(false)}},
                   Port().guard_forwarded(true)),
            install::Forwarding{false, true},
            {"This host forwards packets (IPv6), but port 8443 guards only connections to its own sockets: connections "
             "it forwards or publishes to it (containers, VMs) are not guarded; set guard_forwarded: true for it"},
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Long enough to draw no warning of its own.
constexpr const char* good_key = "a-key-of-thirty-two-bytes-length";

// Numbers the ports upwards from 10000, so 1001 of them end at 11000. The count must not exceed
// 55536, since after port 65535 the cast wraps round to 0. Their keys draw no finding, which
// leaves the number of ports as the only thing that can.
config::Config ports_with_good_keys(std::size_t count) {
    std::map<std::uint16_t, config::PortConfig> ports;
    for (std::size_t i = 0; i < count; ++i) ports.emplace(static_cast<std::uint16_t>(10000 + i), Port().psk(good_key));
    return config(std::move(ports));
}

// For findings that depend on the configuration alone, with no host state needed.
struct ConfigCase {
    const char* name;
    config::Config config;
    Lines warnings;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class ConfigWarnings : public ::testing::TestWithParam<ConfigCase> {};

// Compares the full list, so a case that expects one finding also shows that its keys and other
// ports cause none.
TEST_P(ConfigWarnings, CodesValidAtOnceAndPortCount) {
    EXPECT_EQ(config_warnings(GetParam().config), GetParam().warnings);
}

// The finding for a port past the limit, with its numbers.
std::string too_many_codes(std::uint16_t port, std::uint64_t tolerance, std::uint64_t period, std::uint64_t codes,
                           std::uint64_t windows, const std::string& keys) {
    // Calculates nothing: the caller passes codes and windows worked out by hand, so the test does
    // not repeat the formula it checks. `keys` carries its noun, because one key reads "1 key" and
    // several read "4 keys"; 17 windows of 4 keys make the 68 codes of the case past the limit.
    return "port " + std::to_string(port) + ": tolerance " + std::to_string(tolerance) + "s with period " +
           std::to_string(period) + "s keeps " + std::to_string(codes) + " codes valid at once (" +
           std::to_string(windows) + " windows of " + keys +
           " each), each one a way in for a guesser and an element the kernel must hold; shorten tolerance or "
           "lengthen period so that 64 or fewer are";
}

// Four different keys of 32 bytes each, long enough to cause no finding themselves, so only the
// number of codes decides the outcome.
const auto four_keys = test_support::list({"first-key-of-thirty-two-bytes-ok", "second-key-of-thirty-two-bytes-o",
                                      "third-key-of-thirty-two-bytes-ok", "fourth-key-of-thirty-two-bytes-o"});

// Windows are the tolerance divided by the period, rounded up, plus one, and codes are windows
// times keys. 630s over 10s gives 63 + 1 = 64 and stays quiet; 631s gives 64 + 1 = 65 and is
// reported. With the default period of 30s, the global 3600s gives 121 for port 22, while port 23
// with its own 10s has 2. The one-day case spells its text out in full, which checks the wording
// independently of the helper.
INSTANTIATE_TEST_SUITE_P(
    Findings, ConfigWarnings,
    ::testing::Values(
        ConfigCase{"defaults", config({{22, Port().psk(good_key)}}), {}},
        // 4 keys × (⌈15/1⌉ + 1) windows = 64: still quiet; one second more of tolerance is a window more.
        ConfigCase{"four_keys_at_the_limit", config({{22, Port().psk(four_keys).period(1).tolerance(15)}}), {}},
        ConfigCase{"four_keys_past_the_limit",
                   config({{22, Port().psk(four_keys).period(1).tolerance(16)}}),
                   {too_many_codes(22, 16, 1, 68, 17, "4 keys")}},
        // A tolerance of whole periods adds exactly that many windows; a second more adds one.
        ConfigCase{"whole_periods", config({{22, Port().psk(good_key).period(10).tolerance(630)}}), {}},
        ConfigCase{"a_second_past_whole_periods",
                   config({{22, Port().psk(good_key).period(10).tolerance(631)}}),
                   {too_many_codes(22, 631, 10, 65, 65, "1 key")}},
        ConfigCase{"a_day_of_one_second_windows",
                   config({{8443, Port().psk(good_key).period(1).tolerance(86400)}}),
                   {"port 8443: tolerance 86400s with period 1s keeps 86401 codes valid at once (86401 windows of 1 "
                    "key each), each one a way in for a guesser and an element the kernel must hold; shorten "
                    "tolerance or lengthen period so that 64 or fewer are"}},
        // Resolved settings count: the tolerance comes from `global`, one port sets its own.
        ConfigCase{
            "tolerance_from_global",
            config({{22, Port().psk(good_key)}, {23, Port().psk(good_key).tolerance(10)}}, Port().tolerance(3600)),
            {too_many_codes(22, 3600, 30, 121, 121, "1 key")}},
        // Without keys no code is valid, whatever the windows.
        ConfigCase{"no_keys",
                   config({{22, Port().psk(test_support::list({})).period(1).tolerance(86400)}}),
                   {"port 22: no keys, so no knock opens it: the port stays closed"}},
        ConfigCase{"measured_port_count", ports_with_good_keys(1000), {}},
        ConfigCase{"one_port_more_than_measured",
                   ports_with_good_keys(1001),
                   {"1001 ports: set-up, reloads and window changes take longer per port as ports are added; with 1000 "
                    "ports each took under a second when measured, with 5000 a set-up took about 6 s, a reload 20 s "
                    "and a window change 0.6 s"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each entry is a port followed by its places as line and column, in file order, the last being
// the section that takes effect.
struct RepeatedCase {
    const char* name;
    std::vector<config::RepeatedPort> repeated;
    Lines warnings;
};

void PrintTo(const RepeatedCase& c, std::ostream* os) { *os << c.name; }

class RepeatedPortWarnings : public ::testing::TestWithParam<RepeatedCase> {};

// The places are handed over directly, so the wording is tested without parsing a file.
TEST_P(RepeatedPortWarnings, NameEveryPlaceAndTheSectionUsed) {
    EXPECT_EQ(repeated_port_warnings(GetParam().repeated), GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Places, RepeatedPortWarnings,
    ::testing::Values(
        RepeatedCase{"none", {}, {}},
        RepeatedCase{"twice",
                     {{22, {{4, 3}, {9, 3}}}},
                     {"ports: port 22 is listed twice (line 4 and line 9); the section at line 9 replaces the one at "
                      "line 4"}},
        RepeatedCase{"three_times",
                     {{443, {{2, 3}, {5, 3}, {11, 3}}}},
                     {"ports: port 443 is listed 3 times (line 2, line 5 and line 11); the section at line 11 replaces "
                      "the earlier ones"}},
        // Flow style: one line holds both, so the columns tell them apart.
        RepeatedCase{"on_one_line",
                     {{22, {{1, 9}, {1, 25}}}},
                     {"ports: port 22 is listed twice (line 1 column 9 and line 1 column 25); the section at line 1 "
                      "column 25 replaces the one at line 1 column 9"}},
        RepeatedCase{"a_line_shared_by_two_of_three",
                     {{22, {{1, 9}, {2, 3}, {2, 20}}}},
                     {"ports: port 22 is listed 3 times (line 1 column 9, line 2 column 3 and line 2 column 20); the "
                      "section at line 2 column 20 replaces the earlier ones"}},
        RepeatedCase{"one_line_per_port",
                     {{22, {{3, 3}, {5, 3}}}, {8443, {{2, 3}, {4, 3}}}},
                     {"ports: port 22 is listed twice (line 3 and line 5); the section at line 5 replaces the one at "
                      "line 3",
                      "ports: port 8443 is listed twice (line 2 and line 4); the section at line 4 replaces the one at "
                      "line 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wicketry::check
