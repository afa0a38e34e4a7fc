/*
 * Checks how a configuration is carried into the firewall and the key generators at start, on
 * reload and at stop. The tests parse a YAML text, run the code against a FakeFirewall that
 * records calls as lines of text and refuses those matching `failing`, then compare the calls, the
 * generators' codes and the captured log. apply_config takes the previous configuration by
 * pointer, null at start, and on a reload withdraws dropped ports before it sets up the others. It
 * stops at the first failure, while clean_up carries on through the ports and returns its errors
 * for the caller to log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/load.hpp"
#include "main/apply.hpp"
#include "nftables/set_sizing.hpp"
#include "wicketry_test/fake_firewall.hpp"
#include "wicketry_test/log_capture.hpp"

namespace wicketry {
namespace {

using ::testing::ElementsAre;
using test_support::FakeFirewall;
using ::testing::IsEmpty;
using test_support::LogCapture;
using ::testing::StartsWith;

// Throws on a document that does not parse, so that a mistake in a test's YAML fails that test
// with the parser's message instead of reading a result that holds no configuration.
config::Config parse(const std::string& yaml) {
    auto parsed = config::parse_config(yaml, "test.yaml");
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return *parsed;
}

// One fixed time for both codes() and code(): the codes they give can be compared only when asked
// for the same moment.
constexpr std::uint64_t t = 1'700'000'000;

// Generators are compared through the codes they give at t, in the order they are stored, so a
// test also sees whether the order of the configured keys was kept.
std::vector<std::uint32_t> codes(const KeyGenerators& generators, std::uint16_t port) {
    std::vector<std::uint32_t> out;
    for (const auto& mac : generators.at(port)) out.push_back(mac.sequence_at(t));
    return out;
}

// The expected code, made straight from key, port and period without apply_config. Callers pass
// the period that should be in force, 30 where the YAML names none.
std::uint32_t code(std::string_view psk, std::uint16_t port, std::uint64_t period) {
    return SequenceMac::create(psk, port, period).sequence_at(t);
}

// Applies `previous` from nothing and forgets the calls it took.
void install(FakeFirewall& firewall, KeyGenerators& generators, const config::Config& previous) {
    // ASSERT_TRUE returns from this helper only, and needs it to return void; the calling test
    // would go on after a failure here.
    ASSERT_TRUE(apply_config(firewall, generators, previous, nullptr));
    firewall.calls.clear();
}

// The timeout is the period plus twice the tolerance: 30 + 2 * 5 = 40 for port 22 and 60 + 2 * 5 =
// 70 for port 443. Port 8080 replaces the global tolerance with its own, so 30 + 2 * 45 = 120.
TEST(ApplyConfigTest, StartUpSetsUpEveryPortAndKeysItsGenerators) {
    FakeFirewall firewall;
    KeyGenerators generators;
    const auto config = parse(
        "global: {tolerance: 5}\n"
        "ports:\n"
        "  22: {psk: alpha}\n"
        "  443: {psk: [new, old], period: 60, reject: true}\n"
        "  8080: {psk: [], tolerance: 45}\n");
    ASSERT_TRUE(apply_config(firewall, generators, config, nullptr));
    EXPECT_THAT(firewall.calls, ElementsAre("set_up 22 verdict=drop size=18 timeout=40 knock_log=off",
                                            "set_up 443 verdict=reject size=32 timeout=70 knock_log=off",
                                            "set_up 8080 verdict=drop size=48 timeout=120 knock_log=off"));
    EXPECT_THAT(codes(generators, 22), ElementsAre(code("alpha", 22, 30)));
    EXPECT_THAT(codes(generators, 443), ElementsAre(code("new", 443, 60), code("old", 443, 60)));
    // An explicit empty key list is accepted: the port is set up and has an entry in the
    // generators, but with no generator in it.
    EXPECT_TRUE(generators.at(8080).empty());
}

// The two policies are YAML lines put in front of the ports, empty where leave_policy is left out;
// `removal` is the whole text of the expected withdraw call.
struct RemovalCase {
    const char* name;
    const char* previous_policy;
    const char* new_policy;
    const char* removal;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RemovalCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class ReloadRemovalTest : public ::testing::TestWithParam<RemovalCase> {};

// Port 443 is in the previous configuration only. Whether it is closed or removed follows the
// leave_policy it was running under: with the setting true only in the new configuration, it is
// still removed. The withdrawal also carries the verdict of the previous configuration, since the
// new one has no entry for the port.
TEST_P(ReloadRemovalTest, DroppedPortIsWithdrawnByThePreviousPolicy) {
    const auto& c = GetParam();
    FakeFirewall firewall;
    KeyGenerators generators;
    const auto previous =
        parse(std::string(c.previous_policy) + "ports: {22: {psk: a}, 443: {psk: b, reject: true}}\n");
    const auto next = parse(std::string(c.new_policy) + "ports: {22: {psk: a}}\n");
    install(firewall, generators, previous);

    ASSERT_TRUE(apply_config(firewall, generators, next, &previous));
    // ElementsAre fixes the order too: the dropped port goes first, then the remaining one is set
    // up again although its settings did not change.
    EXPECT_THAT(firewall.calls, ElementsAre(c.removal, "set_up 22 verdict=drop size=22 timeout=50 knock_log=off"));
    EXPECT_FALSE(generators.contains(443));
    EXPECT_TRUE(generators.contains(22));
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Policies, ReloadRemovalTest,
    ::testing::Values(RemovalCase{"PreviousTrue", "leave_policy: true\n", "", "withdraw close 443 verdict=reject"},
                      RemovalCase{"OnlyNewTrue", "", "leave_policy: true\n", "withdraw remove 443 verdict=reject"},
                      RemovalCase{"PreviousFalse", "leave_policy: false\n", "", "withdraw remove 443 verdict=reject"}),
    [](const auto& info) { return std::string(info.param.name); });

// The port bodies follow log_knocks of the configuration being applied.
TEST(ApplyConfigTest, KnockLogFollowsTheConfigurationAcrossReloads) {
    FakeFirewall firewall;
    KeyGenerators generators;
    const auto plain = parse("ports: {22: {psk: a}}\n");
    const auto logged = parse("ports: {22: {psk: a}}\nlog_knocks: true\n");
    const auto off = parse("ports: {22: {psk: a}}\nlog_knocks: false\n");

    // Each call is given the configuration applied just before it as the previous one, as a run of
    // reloads would.
    ASSERT_TRUE(apply_config(firewall, generators, logged, nullptr));
    ASSERT_TRUE(apply_config(firewall, generators, off, &logged));
    ASSERT_TRUE(apply_config(firewall, generators, plain, &off));
    // One key with the default period of 30 and tolerance of 10; the same defaults give the
    // timeout of 30 + 2 * 10 = 50.
    const auto size = nft::set_size(1, 30, 10);
    EXPECT_THAT(firewall.calls,
                ElementsAre(fmt::format("set_up 22 verdict=drop size={} timeout=50 knock_log=on", size),
                            fmt::format("set_up 22 verdict=drop size={} timeout=50 knock_log=off", size),
                            fmt::format("set_up 22 verdict=drop size={} timeout=50 knock_log=off", size)));
}

// Ports are taken in ascending order and each gets its new generators only once its own set-up has
// succeeded. After the refusal at 443 the state is therefore mixed: 22 answers to a2, while 443
// and 8080 still answer to b1 and c1.
TEST(ApplyConfigTest, FailedSetUpStopsAndKeepsThatPortsPreviousGenerators) {
    FakeFirewall firewall;
    KeyGenerators generators;
    const auto previous = parse("ports: {22: {psk: a1}, 443: {psk: b1}, 8080: {psk: c1}}\n");
    install(firewall, generators, previous);

    const auto next = parse("ports: {22: {psk: a2}, 443: {psk: b2}, 8080: {psk: c2}}\n");
    // An entry need not be the whole call: this part of the text is enough to refuse the set-up of
    // 443.
    firewall.failing = {"set_up 443"};
    const auto applied = apply_config(firewall, generators, next, &previous);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().display(),
              "nftables error: refused: set_up 443 verdict=drop size=22 timeout=50 knock_log=off");
    // The refused call is recorded as well, so the two are 22 and 443.
    EXPECT_EQ(firewall.calls.size(), 2U) << "8080 is not reached";
    EXPECT_THAT(codes(generators, 22), ElementsAre(code("a2", 22, 30)));
    EXPECT_THAT(codes(generators, 443), ElementsAre(code("b1", 443, 30)));
    EXPECT_THAT(codes(generators, 8080), ElementsAre(code("c1", 8080, 30)));
}

// The refused withdrawal ends the reload before port 22 is touched. The generators of 443 are gone
// all the same, so a failed removal does not keep the dropped port's keys in use.
TEST(ApplyConfigTest, FailedRemovalStopsBeforeAnySetUp) {
    FakeFirewall firewall;
    KeyGenerators generators;
    const auto previous = parse("ports: {22: {psk: a}, 443: {psk: b}}\n");
    install(firewall, generators, previous);
    firewall.failing = {"withdraw"};
    EXPECT_FALSE(apply_config(firewall, generators, parse("ports: {22: {psk: a}}\n"), &previous));
    EXPECT_THAT(firewall.calls, ElementsAre("withdraw remove 443 verdict=drop"));
    EXPECT_FALSE(generators.contains(443));
}

TEST(ApplyConfigDeathTest, PortWithoutKeysIsAnInternalError) {
    config::Config unvalidated;
    // Built by hand instead of through parse(), so that a port with nothing configured reaches
    // apply_config. This differs from `psk: []`, which the start-up test applies without error.
    unvalidated.ports[22] = config::PortConfig{};
    FakeFirewall firewall;
    KeyGenerators generators;
    EXPECT_EXIT((void)apply_config(firewall, generators, unvalidated, nullptr), ::testing::ExitedWithCode(1),
                "^Internal error\n$");
}

// The refusal at 443 must not keep 8080 from being closed. Only the failed port yields an error,
// and no line claims that ports were left closed.
TEST(CleanUpTest, LeavePolicyClosesEveryPortEvenAfterAFailure) {
    auto log = LogCapture::core();
    FakeFirewall firewall;
    firewall.failing = {"withdraw close 443"};
    const auto config =
        parse("leave_policy: true\nports: {22: {psk: a}, 443: {psk: b}, 8080: {psk: c, reject: true}}\n");
    const auto cleaned = clean_up(firewall, config);
    EXPECT_THAT(firewall.calls, ElementsAre("withdraw close 22 verdict=drop", "withdraw close 443 verdict=drop",
                                            "withdraw close 8080 verdict=reject"));
    EXPECT_THAT(cleaned.errors, ElementsAre(DaemonError::Nftables{"refused: withdraw close 443 verdict=drop"}));
    EXPECT_THAT(log.lines(), IsEmpty()) << "the caller that decides logs";
    // Logging is a separate step: the log was still empty after clean_up, and this call writes one
    // line for each error it is handed.
    log_clean_up_errors(cleaned.errors);
    EXPECT_THAT(log.lines(), ElementsAre("error Unable to clean up nftables: Nftables { msg: \"refused: withdraw close "
                                         "443 verdict=drop\" }"));
}

// What an earlier run left goes at start, each port named; one that cannot go
// is a warning. Set-up finds them in the listing it reads anyway.
TEST(RemoveLeftoverPorts, RemovesEachPortTheTableHoldsBeyondTheConfiguration) {
    const auto config = parse("ports: {22: {psk: a}}\n");
    {
        auto log = LogCapture::core();
        FakeFirewall firewall;
        KeyGenerators generators;
        // Starts with a port that is not left over, to show that apply_config replaces what the
        // vector held and does not add to it.
        std::vector<std::uint16_t> leftovers = {9};
        ASSERT_TRUE(apply_config(firewall, generators, config, nullptr, {}, {}, &leftovers).has_value());
        EXPECT_THAT(leftovers, IsEmpty());
        remove_leftover_ports(firewall, leftovers);
        EXPECT_THAT(firewall.calls, ElementsAre(StartsWith("set_up 22 ")));
        EXPECT_THAT(log.lines(), IsEmpty());
    }
    {
        auto log = LogCapture::core();
        FakeFirewall firewall;
        // Ports the fake reports as held by the table beyond the configured ones; apply_config
        // passes them on through its last argument and withdraws none of them itself.
        firewall.beyond = {443, 8080};
        firewall.failing = {"withdraw remove 8080"};
        KeyGenerators generators;
        std::vector<std::uint16_t> leftovers;
        ASSERT_TRUE(apply_config(firewall, generators, config, nullptr, {}, {}, &leftovers).has_value());
        EXPECT_THAT(leftovers, ElementsAre(443, 8080));
        // Must follow apply_config, which fills the list. A port that cannot be removed becomes a
        // warning and no error is returned to act on, so start-up can go on.
        remove_leftover_ports(firewall, leftovers);
        EXPECT_THAT(firewall.calls, ElementsAre(StartsWith("set_up 22 "), "withdraw remove 443 verdict=drop",
                                                "withdraw remove 8080 verdict=drop"));
        EXPECT_THAT(log.lines(),
                    ElementsAre("info Removed port 443, left by an earlier run: it is not in the configuration",
                                "warning Unable to remove port 8080, left by an earlier run; it stays closed: "
                                "nftables error: refused: withdraw remove 8080 verdict=drop"));
    }
}

// A stop that succeeded says whether the ports are shut or open.
TEST(CleanUpTest, WhatASuccessfulCleanUpLeftIsLogged) {
    struct Case {
        const char* document;
        const char* line;
    };
    // The wording follows the policy and the number of ports: closed under leave_policy, open once
    // the table is removed, with separate forms for one port and for none.
    for (const auto& c :
         {Case{"leave_policy: true\nports: {22: {psk: a}, 443: {psk: b}}\n", "info Ports 22, 443 left closed"},
          Case{"leave_policy: true\nports: {22: {psk: a}}\n", "info Port 22 left closed"},
          Case{"leave_policy: true\nports: {}\n", "info No port to leave closed"},
          Case{"ports: {}\n", "info Table inet wicketry removed"},
          Case{"ports: {22: {psk: a}, 443: {psk: b}}\n",
               "info Table inet wicketry removed, ports 22, 443 left open"}}) {
        // A new capture for each case, set up before clean_up runs, so that it holds the line of
        // that case alone.
        auto log = LogCapture::core();
        FakeFirewall firewall;
        EXPECT_THAT(clean_up(firewall, parse(c.document)).errors, IsEmpty()) << c.document;
        EXPECT_THAT(log.lines(), ElementsAre(c.line)) << c.document;
    }
    // A failed reload under leave_policy seals the ports of both configurations.
    auto log = LogCapture::core();
    FakeFirewall firewall;
    // The two configurations share no port, so one line naming both 22 and 8443 shows that the
    // ports were joined before sealing.
    EXPECT_THAT(seal_after_failed_reload(firewall, parse("leave_policy: true\nports: {22: {psk: a}}\n"),
                                         parse("leave_policy: true\nports: {8443: {psk: b}}\n")),
                IsEmpty());
    EXPECT_THAT(log.lines(), ElementsAre("info Ports 22, 8443 left closed"));
}

// Without leave_policy a single delete_all takes the whole table, with no withdrawal port by port.
// The call is recorded whether or not it is refused, so both rounds expect the same calls and
// differ in the errors and the log.
TEST(CleanUpTest, WithoutLeavePolicyTheTableGoes) {
    for (const bool failing : {false, true}) {
        auto log = LogCapture::core();
        FakeFirewall firewall;
        if (failing) firewall.failing = {"delete_all"};
        const auto cleaned = clean_up(firewall, parse("ports: {22: {psk: a}}\n"));
        EXPECT_THAT(firewall.calls, ElementsAre("delete_all"));
        EXPECT_EQ(cleaned.errors.size(), failing ? 1U : 0U);
        // What was left is said only when it was done; a failure is the caller's to log.
        if (failing)
            EXPECT_THAT(log.lines(), IsEmpty());
        else
            EXPECT_THAT(log.lines(), ElementsAre("info Table inet wicketry removed, port 22 left open"));
    }
}

}  // namespace
}  // namespace wicketry
