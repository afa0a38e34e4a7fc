// A reload that fails under leave_policy, against the real kernel: every port
// of both configurations ends closed, also one that the reload had already
// removed under the previous configuration's policy.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/load.hpp"
#include "main/apply.hpp"
#include "main/main_loop.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/table_listing.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/nft_cli.hpp"

namespace wicketry {
namespace {

using test_support::nft_cli;

TEST(FailedReloadKernel, UnderLeavePolicyEveryPortOfBothConfigurationsEndsClosed) {
    test_support::enter_fresh_netns();
    const std::string path = fmt::format("{}/failed_reload_{}.yaml", ::testing::TempDir(), ::getpid());
    std::ofstream(path) << "ports: {22: {psk: alpha}, 8080: {psk: delta}}\n";
    auto config = config::load_config(path);
    ASSERT_TRUE(config) << config.error().display();
    nft::Firewall firewall;
    KeyGenerators generators;
    ASSERT_TRUE(apply_config(firewall, generators, *config, nullptr));

    // A set of port 443 with another declaration, held by someone else's rule:
    // set-up cannot replace it, so the reload fails at 443.
    ASSERT_EQ(nft_cli("' add set inet wicketry valid_seq_443 { typeof tcp sequence; size 8; timeout 9s; }'").status, 0);
    ASSERT_EQ(
        nft_cli("'add chain inet wicketry foreign; add rule inet wicketry foreign tcp sequence @valid_seq_443 accept'")
            .status,
        0);
    std::ofstream(path) << "leave_policy: true\nports: {22: {psk: alpha}, 443: {psk: beta}}\n";

    bool reload = true;
    MainLoop loop(firewall, path, std::move(*config), std::move(generators),
                  LoopEnvironment{[] { return epoch_seconds(); }, [](const config::Config&, SpentCodeListener&) {},
                                  [] { return false; }, [&] { return reload; }, [&] { reload = false; }});
    EXPECT_EQ(loop.reload(), 1);
    std::filesystem::remove(path);

    const auto table = nft::parse_table_listing(nft_cli("-a -T list table inet wicketry").output);
    std::vector<std::string> jumps;
    for (const auto& rule : table.chain("input")->rules) jumps.push_back(rule.text);
    for (const std::uint16_t port : {22, 443, 8080}) {
        EXPECT_EQ(nft::port_chain_state(table, {port, nft::Verdict::drop, {}}), nft::ChainState::closed) << port;
        EXPECT_THAT(jumps, ::testing::Contains(nft::ruleset::jump_rule(port))) << port;
    }
}

}  // namespace
}  // namespace wicketry
