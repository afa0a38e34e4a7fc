// One log line per connection attempt: retransmitted SYNs fold into the first.
#include <gtest/gtest.h>

#include <chrono>

#include "knocklog/attempts.hpp"

namespace wicketry::knocklog {
namespace {

using namespace std::chrono_literals;
using nft::KnockOutcome;

const AttemptFilter::Clock::time_point start{};

KnockEvent syn(KnockOutcome outcome, std::string source = "10.0.0.2", std::uint16_t sport = 40000,
               std::uint32_t seq = 7, std::uint16_t port = 22) {
    return {outcome, port, std::move(source), Attempt{sport, seq}};
}

TEST(AttemptFilter, ARetransmittedSynIsTheSameAttemptWhateverItsOutcome) {
    AttemptFilter filter(130s);
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::admitted), start));
    // The copy that meets the spent set is the user's own retransmission.
    EXPECT_FALSE(filter.first_of_attempt(syn(KnockOutcome::replayed), start + 1s));
    EXPECT_FALSE(filter.first_of_attempt(syn(KnockOutcome::replayed), start + 63s));
    // Another attempt: a new source port, sequence, address or port.
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::replayed, "10.0.0.2", 40001), start + 64s));
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::replayed, "10.0.0.2", 40000, 8), start + 64s));
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::replayed, "10.0.0.3"), start + 64s));
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::replayed, "10.0.0.2", 40000, 7, 443), start + 64s));
    // Past the window the same SYN is logged again.
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::replayed), start + 130s));
}

TEST(AttemptFilter, AnEventWithoutATcpHeaderIsAlwaysNew) {
    AttemptFilter filter;
    const KnockEvent unreadable{KnockOutcome::refused, 22, "10.0.0.2"};
    EXPECT_TRUE(filter.first_of_attempt(unreadable, start));
    EXPECT_TRUE(filter.first_of_attempt(unreadable, start));
}

TEST(AttemptFilter, RemembersAtMostItsCapacityOldestFirst) {
    AttemptFilter filter(130s, 2);
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::refused, "10.0.0.1"), start));
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::refused, "10.0.0.2"), start));
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::refused, "10.0.0.3"), start));
    EXPECT_FALSE(filter.first_of_attempt(syn(KnockOutcome::refused, "10.0.0.3"), start));
    // 10.0.0.1 made room for 10.0.0.3.
    EXPECT_TRUE(filter.first_of_attempt(syn(KnockOutcome::refused, "10.0.0.1"), start));
}

}  // namespace
}  // namespace wicketry::knocklog
