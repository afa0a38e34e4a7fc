// What the daemon knows to be spent: the later expiry of a code counts, expired
// codes are neither handed out nor kept, and only a learned code asks for the
// file to be told.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/spent_ledger.hpp"

namespace wicketry {
namespace {

constexpr std::uint64_t now = 1'700'000'000;

TEST(SpentLedger, HandsOutEachPortsUnexpiredCodesWithTheLaterExpiryOfEach) {
    SpentLedger ledger;
    ledger.learn(443, 9, now + 30);
    ledger.learn(22, 7, now + 10);
    ledger.learn(22, 7, now + 40);  // spent again, from a newer set
    ledger.learn(22, 7, now + 20);  // an older copy does not shorten it
    ledger.learn(22, 8, now);       // expires as the pass starts
    EXPECT_EQ(ledger.remaining(now), (std::vector<nft::PortSpentCodes>{{22, {{7, 40}}}, {443, {{9, 30}}}}));
    EXPECT_EQ(ledger.remaining(now + 35), (std::vector<nft::PortSpentCodes>{{22, {{7, 5}}}}));
}

TEST(SpentLedger, OnlyANewCodeOrALaterExpiryIsNews) {
    SpentLedger ledger;
    const std::vector<SavedCode> first = {{22, 7, now + 10}, {443, 9, now + 30}};
    EXPECT_EQ(ledger.learn(first), first);
    EXPECT_EQ(ledger.learn(std::vector<SavedCode>{{22, 7, now + 10}, {22, 8, now + 1}, {443, 9, now + 20}}),
              (std::vector<SavedCode>{{22, 8, now + 1}}))
        << "the same or an earlier expiry is no news";
    EXPECT_FALSE(ledger.learn(22, 7, now + 5));
    EXPECT_TRUE(ledger.learn(22, 7, now + 50));
}

TEST(SpentLedger, ForgetsExpiredCodesBeforeTheyAreKept) {
    SpentLedger ledger;
    ledger.learn(std::vector<SavedCode>{{22, 7, now + 10}, {22, 8, now + 30}, {443, 9, now + 11}});
    ledger.forget_expired(now + 10);
    EXPECT_EQ(ledger.saved(), (std::vector<SavedCode>{{22, 8, now + 30}, {443, 9, now + 11}}));
}

}  // namespace
}  // namespace wicketry
