// The ruleset generation and the change watch against the real kernel: the
// daemon's own commands never look like somebody else's, and every kind of
// outside change does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nftables/change_watch.hpp"
#include "nftables/generation.hpp"
#include "wicketry_test/netns.hpp"
#include "wicketry_test/nft_cli.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry::nft {
namespace {

using wicketry::test_support::nft_cli;

// Checks that the change watch tells the daemon's own writes from everybody else's by following
// the kernel's ruleset generation. Commands sent through the watched contexts or the watched
// element writer count as own; those run by nft_cli go around the watch and count as foreign.
// Asking the watch also settles the matter, so a change is reported once. This ruleset is the
// common starting point, sent as one buffer.
constexpr const char* installed =
    "add table inet wicketry; add chain inet wicketry input { type filter hook input priority filter + 20; }; "
    "add chain inet wicketry port_22; add set inet wicketry valid_seq_22 { typeof tcp sequence; timeout 40s; }; "
    "add rule inet wicketry input tcp dport 22 jump port_22; add rule inet wicketry port_22 drop";

class Watch : public ::testing::Test {
protected:
    // The namespace is entered before the reader is opened, because each network namespace has a
    // ruleset generation of its own.
    void SetUp() override {
        wicketry::test_support::enter_fresh_netns();
        auto opened = GenerationReader::open();
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        reader = std::move(*opened);
        watch = std::make_unique<ChangeWatch>([this] { return reader->read(); });
        contexts = watch->watched(real_contexts());
    }

    void own(const std::string& cmd, bool succeeds = true) {
        auto context = contexts();
        ASSERT_TRUE(context.has_value());
        EXPECT_EQ((*context)->run_command(cmd).has_value(), succeeds) << cmd;
    }

    // The order matters: the watch reads through the reader, and the contexts come from the watch.
    // Members are destroyed in reverse, so each goes before what it was built on.
    std::unique_ptr<GenerationReader> reader;
    std::unique_ptr<ChangeWatch> watch;
    ContextFactory contexts;
};

TEST_F(Watch, GenerationMovesByOnePerCommittedBufferAndNotForReads) {
    const auto start = reader->read();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(reader->read(), start);
    ASSERT_EQ(nft_cli("'" + std::string(installed) + "'").status, 0);
    // The buffer holds six commands but is one transaction, so the generation moves by 1, not by
    // 6.
    EXPECT_EQ(reader->read(), Result<std::uint32_t>(*start + 1));
    ASSERT_EQ(nft_cli("list ruleset").status, 0);
    EXPECT_EQ(reader->read(), Result<std::uint32_t>(*start + 1));
}

TEST_F(Watch, OwnWritesReadsAndFailuresAreNotOutsideChanges) {
    own(installed);
    own("add table inet wicketry");  // changes nothing, still one transaction
    own("list table inet wicketry");
    own("delete set inet wicketry nothing_here", false);
    own("add element inet wicketry valid_seq_22 { 7 timeout 10s }");
    // Codes written as a netlink batch below libnftables: one transaction too.
    const auto elements = watch->watched_elements(netlink_elements());
    const SetElements batch[] = {{"valid_seq_22", {{8, 10}, {9, 10}}}};
    ASSERT_TRUE(elements(batch).has_value());
    // Proves that the batch reached the kernel; without a real write, the watch's silence below
    // would mean nothing.
    ASSERT_THAT(nft_cli("list set inet wicketry valid_seq_22").output, ::testing::HasSubstr("9 timeout 10s"));
    EXPECT_FALSE(watch->changed_by_others());
    EXPECT_FALSE(watch->changed_by_others());
}

TEST_F(Watch, EveryKindOfOutsideChangeIsNoticedOnce) {
    // The last change concerns a different table, yet it is noticed too: the generation belongs to
    // the whole ruleset.
    const char* changes[] = {
        "flush ruleset",
        "delete table inet wicketry",
        "delete set inet wicketry valid_seq_22",
        "add rule inet wicketry port_22 accept",
        "add table inet wicketry { flags dormant; }",
        "add table ip elsewhere",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        // This flush is itself an outside change, so the answer to the next question is thrown
        // away to start each round afresh.
        ASSERT_EQ(nft_cli("flush ruleset").status, 0);
        (void)watch->changed_by_others();
        own(installed);
        ASSERT_FALSE(watch->changed_by_others());
        ASSERT_EQ(nft_cli("'" + std::string(change) + "'").status, 0);
        EXPECT_TRUE(watch->changed_by_others());
        EXPECT_FALSE(watch->changed_by_others());
    }
}

TEST_F(Watch, OutsideChangeBetweenOwnCommandsIsNoticed) {
    own(installed);
    ASSERT_FALSE(watch->changed_by_others());
    ASSERT_EQ(nft_cli("flush chain inet wicketry port_22").status, 0);
    // The own write comes after the foreign one and must not hide it by making the newest
    // generation count as known.
    own("add element inet wicketry valid_seq_22 { 7 timeout 10s }");
    EXPECT_TRUE(watch->changed_by_others());
}

}  // namespace
}  // namespace wicketry::nft
