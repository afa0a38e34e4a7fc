// What a daemon publishes as in force: built from a configuration, written and
// read back, and refused when cut short or altered.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <wicketry/mac.hpp>

#include "config/load.hpp"
#include "install/in_force.hpp"
#include "install/port_plans.hpp"

namespace wicketry::install {
namespace {

config::Config parse(const std::string& yaml) {
    auto parsed = config::parse_config(yaml, "test.yaml");
    if (!parsed) throw std::runtime_error(parsed.error().display());
    return *parsed;
}

const auto sample = parse(
    "leave_policy: true\nlog_knocks: true\nglobal: {tolerance: 4}\n"
    "ports: {22: {psk: [first, second]}, 8080: {psk: third, period: 7, reject: true, guard_forwarded: true, "
    "reuse_from_source: true}}\n");

TEST(InForce, ResolvedSettingsAndAFingerprintPerKey) {
    const auto published = in_force(sample, "0.4.1", 4321, "/etc/w.yaml");
    EXPECT_EQ(published.version, "0.4.1");
    EXPECT_EQ(published.pid, 4321u);
    EXPECT_TRUE(published.leave_policy);
    EXPECT_TRUE(published.switches.log_knocks);
    ASSERT_EQ(published.ports.size(), 2u);
    // log_knocks, guard_forwarded, reuse_from_source.
    const InForcePort ssh{
        22,
        30,
        4,
        nft::Verdict::drop,
        {SequenceMac::create("first", 22, 30).sequence_at(0), SequenceMac::create("second", 22, 30).sequence_at(0)},
        {true, false, false}};
    const InForcePort web{
        8080, 7, 4, nft::Verdict::reject, {SequenceMac::create("third", 8080, 7).sequence_at(0)}, {true, true, true}};
    EXPECT_EQ(published.ports[0], ssh);
    EXPECT_EQ(published.ports[1], web);
    // The fingerprint tells keys and ports apart; window 0 is the same message
    // for every period, so a new period alone leaves it as it was.
    EXPECT_NE(key_fingerprint("first", 22, 30), key_fingerprint("firsT", 22, 30));
    EXPECT_NE(key_fingerprint("first", 22, 30), key_fingerprint("first", 23, 30));
    EXPECT_EQ(key_fingerprint("first", 22, 30), key_fingerprint("first", 22, 31));
}

TEST(InForce, TheTextHoldsNoKey) {
    const auto text = format_in_force(in_force(sample, "0.4.1", 1, "/etc/w.yaml"));
    for (const char* key : {"first", "second", "third"}) EXPECT_EQ(text.find(key), std::string::npos) << key;
    EXPECT_TRUE(text.starts_with(
        "wicketry-nftables in force 1\nversion 0.4.1\npid 1\nconfig /etc/w.yaml\n"
        "leave_policy true\nlayout per-port\nlog_knocks true\nport 22 period 30 tolerance 4 verdict drop "
        "log_knocks true guard_forwarded false keys 2 "))
        << text;
    // Named on the line of the port with reuse only, after its fingerprints.
    EXPECT_TRUE(text.ends_with(
        fmt::format("keys 1 {} reuse_from_source true\nend 2\n", SequenceMac::create("third", 8080, 7).sequence_at(0))))
        << text;
}

// A daemon of the previous version wrote its records so, without the layout:
// they read as per-port, and are written back alike but for the layout line.
TEST(InForce, ARecordOfThePreviousVersionReadsAndIsWrittenAlike) {
    const std::string text =
        "wicketry-nftables in force 1\nversion 0.4.0\npid 7\nconfig /c\nleave_policy false\nlog_knocks true\n"
        "port 22 period 30 tolerance 10 verdict drop log_knocks true guard_forwarded true keys 2 123 456\n"
        "port 80 period 60 tolerance 5 verdict reject log_knocks true guard_forwarded false keys 0 "
        "reuse_from_source true\n"
        "end 2\n";
    const auto parsed = parse_in_force(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->layout, "per-port");
    EXPECT_TRUE(parsed->switches.log_knocks);
    ASSERT_EQ(parsed->ports.size(), 2u);
    // log_knocks, guard_forwarded, reuse_from_source.
    EXPECT_EQ(parsed->ports[0], (InForcePort{22, 30, 10, nft::Verdict::drop, {123, 456}, {true, true, false}}));
    EXPECT_EQ(parsed->ports[1], (InForcePort{80, 60, 5, nft::Verdict::reject, {}, {true, false, true}}));
    auto with_layout = text;
    with_layout.insert(with_layout.find("log_knocks"), "layout per-port\n");
    EXPECT_EQ(format_in_force(*parsed), with_layout);
}

// The layout is named always, and a name this build does not know comes back
// as written, for `status` to say so rather than misjudge the ports.
TEST(InForce, TheLayoutRoundTripsWhetherKnownOrNot) {
    auto published = in_force(sample, "0.4.1", 5, "/c");
    EXPECT_EQ(published.layout, "per-port");
    for (const char* layout : {"per-port", "one-chain"}) {
        published.layout = layout;
        const auto text = format_in_force(published);
        EXPECT_NE(text.find(fmt::format("\nleave_policy true\nlayout {}\nlog_knocks ", layout)), std::string::npos)
            << text;
        const auto parsed = parse_in_force(text);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, published) << layout;
    }
}

TEST(InForce, RoundTrip) {
    for (const char* path : {"/etc/w.yaml", "/odd dir/with\\back\\nslash\nand newline.yaml", ""}) {
        const auto published = in_force(sample, "0.4.1", 99, path);
        EXPECT_EQ(parse_in_force(format_in_force(published)), published) << path;
    }
    const auto empty = in_force(parse("ports: {}\n"), "0.4.1", 2, "/c");
    EXPECT_EQ(parse_in_force(format_in_force(empty)), empty);
}

TEST(InForce, PortSettingsMakeTheSamePlanAsTheFile) {
    const auto published = in_force(sample, "0.4.1", 1, "/c");
    const auto resolved = config::resolve_ports(sample);
    ASSERT_EQ(published.ports.size(), resolved.size());
    for (std::size_t i = 0; i < resolved.size(); ++i) {
        auto settings = port_settings(published.ports[i]);
        EXPECT_EQ(settings.keys.size(), resolved[i].keys.size());
        settings.keys = resolved[i].keys;
        EXPECT_EQ(settings, resolved[i]);
    }
}

// Each setting of the table alone: through the record's text it comes back as
// it was, and the plan made from the record is the one made from the file. A
// setting that changes the ruleset changes the plan, or `status` would judge
// the port against a ruleset the daemon does not install.
TEST(InForce, EverySettingSurvivesTheTextAndReachesThePlan) {
    for (const auto& setting : config::settings_table) {
        const auto written = fmt::format("{}: true", setting.name);
        const auto file =
            parse(setting.scope == config::Scope::table ? fmt::format("ports: {{22: {{psk: a}}}}\n{}\n", written)
                                                        : fmt::format("ports: {{22: {{psk: a, {}}}}}\n", written));
        const auto published = in_force(file, "0.4.1", 1, "/c");
        ASSERT_EQ(published.ports.size(), 1u);
        EXPECT_TRUE(published.ports[0].switches.*setting.resolved) << setting.name;
        const auto text = format_in_force(published);
        EXPECT_NE(text.find(fmt::format(" {} true", setting.name)), std::string::npos) << text;
        EXPECT_EQ(parse_in_force(text), published) << setting.name;

        const auto plan = port_plan(port_settings(published.ports[0]));
        EXPECT_EQ(plan, port_plan(config::resolve_port(file, 22))) << setting.name;
        const auto off = port_plan(config::resolve_port(parse("ports: {22: {psk: a}}\n"), 22));
        EXPECT_EQ(plan != off, setting.changes_ruleset) << setting.name;
    }
}

TEST(InForce, RefusesATextThatIsCutOrAltered) {
    const auto good = format_in_force(in_force(sample, "0.4.1", 1, "/c"));
    const auto replaced = [&good](std::string_view from, std::string_view to) {
        auto text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<std::pair<std::string, std::string>> rows{
        {"", "unknown format"},
        {"wicketry-nftables in force 2\n" + good.substr(good.find('\n') + 1), "unknown format"},
        {good.substr(0, good.rfind("end")), "the text is cut short"},
        {good.substr(0, good.size() - 1), "the text is cut short"},
        {replaced("end 2", "end 1"), "line 10 is malformed"},
        {good + "port 1\n", "line 10 is malformed"},
        {replaced("verdict drop", "verdict accept"), "line 8 is malformed"},
        {replaced("keys 2 ", "keys 3 "), "line 8 is malformed"},
        {replaced("keys 1 ", "keys 0 "), "line 9 is malformed"},
        {replaced("pid 1", "pid -1"), "line 3 is malformed"},
        {replaced("leave_policy true", "leave_policy yes"), "line 5 is malformed"},
        {replaced("config /c", "config /c\\"), "line 4 is malformed"},
        {replaced("reuse_from_source true", "reuse_from_source yes"), "line 9 is malformed"},
        {replaced("reuse_from_source true", "reuse_from_source true true"), "line 9 is malformed"},
        {replaced("reuse_from_source true", "reuse true"), "line 9 is malformed"},
        {replaced("layout per-port", "layout per-port per-port"), "line 6 is malformed"},
        {replaced("layout per-port", "layout "), "line 6 is malformed"},
    };
    for (const auto& [text, error] : rows) {
        const auto parsed = parse_in_force(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

}  // namespace
}  // namespace wicketry::install
