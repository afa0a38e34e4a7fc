// Set-up, repair, withdrawal and `status` judge the table through one
// comparison (nftables/comparison.hpp). Each case drives the firewall against
// the model nft and asks `status` about the result, so that a comparison
// that misjudges one kind of object shows in every one of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "config/config.hpp"
#include "config/load.hpp"
#include "ctl/status.hpp"
#include "install/port_plans.hpp"
#include "nftables/commands.hpp"
#include "nftables/comparison.hpp"
#include "nftables/firewall.hpp"
#include "nftables/knock_log.hpp"
#include "nftables/ruleset.hpp"
#include "wicketry_test/log_capture.hpp"
#include "wicketry_test/model_nft.hpp"

namespace wicketry::ctl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t t = 1'700'000'015;

// Every chain and set of a listing by name, with its declaration and rules,
// without handles, counter values or elements: what a fresh set-up makes,
// found without the comparison under test.
std::map<std::string, std::string> objects(const std::optional<std::string>& listing) {
    std::map<std::string, std::string> found;
    if (!listing) return found;
    const auto table = nft::parse_table_listing(*listing);
    for (const auto& set : table.sets)
        found["set " + set.name] =
            fmt::format("{} size {} timeout {} gc {} flags {}", set.type.value_or("?"), set.size.value_or(0),
                        set.timeout.value_or(0), set.gc_interval.value_or(0), fmt::join(set.flags, ","));
    for (const auto& chain : table.chains) {
        // A repair leaves an emptied base chain no plan jumps from to the next set-up.
        if (chain.declaration && chain.rules.empty() && chain.name != "input") continue;
        auto& body = found["chain " + chain.name];
        if (const auto& d = chain.declaration)
            body = fmt::format("type {} hook {} priority {} policy {}\n", d->type, d->hook, d->priority, d->policy);
        for (const auto& rule : chain.rules) body += nft::without_counter_values(rule.text) + "\n";
    }
    return found;
}

class OneComparison : public ::testing::Test {
protected:
    OneComparison() {
        auto parsed =
            config::parse_config("ports: {22: {psk: [a, b], reuse_from_source: true}, 443: {psk: c}}\n", "test.yaml");
        if (!parsed) throw std::runtime_error(parsed.error().display());
        config = *parsed;
        for (const auto& settings : config::resolve_ports(config)) plans.push_back(install::port_plan(settings));
        test_support::ModelNft fresh;
        EXPECT_TRUE(nft::Firewall(fresh.factory()).set_up(plans).ok());
        as_set_up = objects(fresh.listing());
    }

    std::optional<nft::TableListing> listed() const {
        const auto text = nft.listing();
        if (!text) return std::nullopt;
        return nft::parse_table_listing(*text);
    }

    // `status` on the model's table, port by port: state and problems.
    std::vector<std::pair<PortState, std::vector<std::string>>> status() const {
        const auto table = listed();
        std::vector<std::pair<PortState, std::vector<std::string>>> ports;
        for (const auto& port : assess(config, table ? &*table : nullptr, t, std::nullopt).ports)
            ports.emplace_back(port.state, port.problems);
        return ports;
    }

    void run(const std::string& damage) {
        auto context = nft.factory()();
        ASSERT_TRUE(context.has_value());
        ASSERT_TRUE((*context)->run_command(damage).has_value()) << damage;
    }

    // `status` calls both ports guarded, and the table holds what a fresh set-up makes.
    void expect_guarded() const {
        using Port = std::pair<PortState, std::vector<std::string>>;
        EXPECT_THAT(status(), ElementsAre(Port{PortState::guarded, {}}, Port{PortState::guarded, {}}))
            << nft.listing().value_or("no table");
        EXPECT_EQ(objects(nft.listing()), as_set_up) << nft.listing().value_or("no table");
    }

    config::Config config;
    std::vector<nft::PortPlan> plans;
    std::map<std::string, std::string> as_set_up;
    test_support::LogCapture log;
    test_support::ModelNft nft;
    nft::Firewall firewall{nft.factory()};
};

TEST_F(OneComparison, SetUpKeepsWhatIsDeclaredAlikeAndReplacesTheRest) {
    ASSERT_TRUE(firewall.set_up(plans).ok());
    expect_guarded();
    ASSERT_TRUE(firewall.add_spent_codes(std::vector<nft::PortSpentCodes>{{22, {{77, 30}}}}).has_value());

    // Everything kept: the valid set is emptied, the spent code stays, no jump is added.
    auto sent = nft.statements.size();
    ASSERT_TRUE(firewall.set_up(plans).ok());
    const std::vector<std::string> again(nft.statements.begin() + static_cast<std::ptrdiff_t>(sent),
                                         nft.statements.end());
    EXPECT_THAT(again, ::testing::Contains(nft::commands::flush_set("valid_seq_22")));
    for (const auto& statement : again) {
        EXPECT_FALSE(statement.starts_with("add set")) << statement;
        EXPECT_FALSE(statement.starts_with("add rule inet wicketry input")) << statement;
    }
    expect_guarded();
    EXPECT_EQ(firewall.spent_codes(std::vector<std::uint16_t>{22})->front().codes.size(), 1U);

    // The spent set declared otherwise: `status` names it, set-up replaces it
    // and carries the code over.
    run("flush chain inet wicketry port_22; delete set inet wicketry invalidated_seq_22; add set inet wicketry "
        "invalidated_seq_22 { typeof tcp sequence; size 2; timeout 5s; gc-interval 7s; }; add element inet wicketry "
        "invalidated_seq_22 { 77 timeout 5s }");
    EXPECT_THAT(status().front().second, ::testing::Contains("set invalidated_seq_22"));
    ASSERT_TRUE(firewall.set_up(plans).ok());
    using Port = std::pair<PortState, std::vector<std::string>>;
    EXPECT_THAT(status(), ElementsAre(Port{PortState::guarded, {}}, Port{PortState::guarded, {}}));
    const auto table = listed();
    ASSERT_TRUE(table.has_value());
    const auto* spent = table->set("invalidated_seq_22");
    ASSERT_NE(spent, nullptr);
    EXPECT_EQ(spent->timeout, plans.front().sets.timeout);
    // Room for the carried code besides the plan's.
    EXPECT_EQ(spent->size, plans.front().sets.size + 1);
    EXPECT_EQ(firewall.spent_codes(std::vector<std::uint16_t>{22})->front().codes.size(), 1U);
}

// For each kind of damage: `status` names it, a repair restores exactly what
// it named, and `status` then finds the ports guarded again.
TEST_F(OneComparison, RepairRestoresWhatStatusNames) {
    const auto prerouting = nft::commands::add_base_chain(nft::ruleset::prerouting_chain);
    // The damage, the port it hurts (0: port 22, 1: port 443), what `status` names.
    struct Damage {
        std::string command;
        std::size_t port;
        std::vector<std::string> words;
    };
    const std::vector<Damage> damages{
        {"flush chain inet wicketry port_22", 0, {"chain port_22"}},
        {"add rule inet wicketry port_22 tcp dport 22 accept", 0, {"chain port_22"}},
        {"flush chain inet wicketry port_443; delete set inet wicketry valid_seq_443; add set inet wicketry "
         "valid_seq_443 { typeof tcp sequence; size 3; timeout 7s; gc-interval 9s; }",
         1,
         {"chain port_443", "set valid_seq_443"}},
        {"add rule inet wicketry input tcp dport 443 jump port_22", 1, {"jump rule"}},
        {"add rule inet wicketry input tcp dport 80 accept", 0, {"input chain"}},
        {"flush chain inet wicketry input; delete chain inet wicketry input", 1, {"input chain", "jump rule"}},
        {fmt::format("{}; add rule inet wicketry prerouting tcp dport 22 jump port_22", prerouting), 0, {"jump rule"}},
        {"flush chain inet wicketry port_22; delete set inet wicketry reuse6_seq_22",
         0,
         {"chain port_22", "set reuse6_seq_22"}},
        {"flush chain inet wicketry port_22; delete set inet wicketry reuse4_seq_22; add set inet wicketry "
         "reuse4_seq_22 { typeof ip saddr . tcp sequence; size 3; timeout 7s; gc-interval 9s; }",
         0,
         {"chain port_22", "set reuse4_seq_22"}},
    };
    for (const auto& [damage, port, words] : damages) {
        ASSERT_TRUE(firewall.set_up(plans).ok());
        run(damage);
        const auto judged = status();
        EXPECT_EQ(judged[port].first, PortState::tampered) << damage;
        EXPECT_EQ(judged[port].second, words) << damage;

        const auto repaired = firewall.repair(plans);
        ASSERT_TRUE(repaired.has_value()) << damage;
        ASSERT_FALSE(repaired->ports.empty()) << damage;
        const auto reported = std::ranges::find(repaired->ports, plans[port].port, &nft::PortRepair::port);
        ASSERT_NE(reported, repaired->ports.end()) << damage;
        EXPECT_EQ(reported->restored, words) << damage;
        expect_guarded();
        EXPECT_THAT(firewall.repair(plans)->ports, IsEmpty()) << damage;
    }

    run("delete table inet wicketry");
    EXPECT_EQ(status().front().second, std::vector<std::string>{"table"});
    EXPECT_EQ(firewall.repair(plans)->ports.size(), 2U);
    expect_guarded();
}

// Withdrawal deletes what the comparison finds of each port, and `status`
// sees the result: closed (and sealed) ports closed, removed ones missing
// with nothing of theirs left.
TEST_F(OneComparison, WithdrawalLeavesWhatStatusExpects) {
    using Port = std::pair<PortState, std::vector<std::string>>;
    ASSERT_TRUE(firewall.set_up(plans).ok());
    EXPECT_THAT(firewall.withdraw(plans, nft::Withdrawal::close).errors, IsEmpty());
    EXPECT_THAT(status(), ElementsAre(Port{PortState::closed, {}}, Port{PortState::closed, {}}));
    EXPECT_THAT(listed()->sets, IsEmpty());
    EXPECT_EQ(objects(nft.listing())["chain input"], as_set_up["chain input"]);

    ASSERT_TRUE(firewall.set_up(plans).ok());
    EXPECT_THAT(firewall.withdraw(plans, nft::Withdrawal::remove).errors, IsEmpty());
    EXPECT_THAT(status(),
                ElementsAre(Port{PortState::missing, {"chain port_22"}}, Port{PortState::missing, {"chain port_443"}}));
    const auto table = listed();
    ASSERT_TRUE(table.has_value());
    EXPECT_THAT(table->sets, IsEmpty());
    EXPECT_THAT(table->chain("input")->rules, IsEmpty());
    EXPECT_TRUE(nft::compare(&*table, {}).beyond.empty());

    EXPECT_THAT(firewall.withdraw(plans, nft::Withdrawal::seal).errors, IsEmpty());
    EXPECT_THAT(status(), ElementsAre(Port{PortState::closed, {}}, Port{PortState::closed, {}}));
    EXPECT_EQ(objects(nft.listing())["chain input"], as_set_up["chain input"]);
}

// What no plan owns any more is found from the same comparison: set-up
// reports the port and leaves its objects for the caller to withdraw.
TEST_F(OneComparison, SetUpFindsThePortsNoPlanOwns) {
    ASSERT_TRUE(firewall.set_up(plans).ok());
    const std::vector<nft::PortPlan> fewer{plans.front()};
    const auto outcome = firewall.set_up(fewer);
    ASSERT_TRUE(outcome.ok());
    EXPECT_THAT(outcome.beyond, ElementsAre(443));
    const auto table = listed();
    EXPECT_THAT(nft::compare(&*table, fewer).beyond, ElementsAre(443));
}

}  // namespace
}  // namespace wicketry::ctl
