// SequenceMac against an independent HMAC-SHA3-256, and its promise that a
// code depends on t alone, never on what was asked before or on which copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nettle/hmac.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha3.h>

#include <wicketry/mac.hpp>

namespace {

using wicketry::SequenceMac;

// Nettle's own HMAC construction, keyed afresh, over the documented key block and message.
std::uint32_t reference_code(std::span<const std::uint8_t> psk, std::uint16_t port, std::uint64_t period,
                             std::uint64_t t) {
    const auto key = wicketry::key_block(psk, port);
    const std::string message = std::to_string(t / period);
    struct HMAC_CTX(sha3_256_ctx) ctx;
    hmac_set_key(&ctx.outer, &ctx.inner, &ctx.state, &nettle_sha3_256, key.size(), key.data());
    hmac_update(&ctx.state, &nettle_sha3_256, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
    std::uint8_t digest[SHA3_256_DIGEST_SIZE];
    hmac_digest(&ctx.outer, &ctx.inner, &ctx.state, &nettle_sha3_256, sizeof digest, digest);
    return std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 | std::uint32_t{digest[2]} << 8 |
           std::uint32_t{digest[3]};
}

// Key lengths around the 136-byte block matter most: up to 136 bytes of key
// block the key is padded, beyond it hashed first.
TEST(SequenceMac, AgreesWithOneShotHmacForEveryKeyLength) {
    std::mt19937_64 random(20260315);
    for (std::size_t length = 0; length <= 300; ++length) {
        std::vector<std::uint8_t> psk(length);
        for (auto& byte : psk) byte = static_cast<std::uint8_t>(random());
        const auto port = static_cast<std::uint16_t>(random());
        const std::uint64_t period = 1 + random() % 86400;
        const std::uint64_t t = random();
        SCOPED_TRACE("psk length " + std::to_string(length));
        EXPECT_EQ(SequenceMac::create(psk, port, period).sequence_at(t), reference_code(psk, port, period, t));
    }
}

class SequenceMacHistory : public ::testing::Test {
protected:
    static constexpr std::uint64_t period = 30;
    // Several windows, both ends of the range and a repeat of one window.
    const std::vector<std::uint64_t> times{
        0, 29, 30, 1'699'999'980, 1'700'000'009, 1'700'000'010, 1'765'765'765, UINT64_MAX - 1, UINT64_MAX};

    SequenceMac make() const { return SequenceMac::create(std::string_view("correct horse"), 4242, period); }

    // Each code from an object that has answered nothing before.
    std::vector<std::uint32_t> fresh_codes() const {
        std::vector<std::uint32_t> codes;
        for (const auto t : times) codes.push_back(make().sequence_at(t));
        return codes;
    }
};

TEST_F(SequenceMacHistory, OutOfOrderAndRepeatedCallsGiveTheFreshAnswers) {
    const auto expected = fresh_codes();
    const auto mac = make();
    std::vector<std::size_t> order;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < times.size(); ++i) order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (const auto i : order) {
        EXPECT_EQ(mac.sequence_at(times[i]), expected[i]) << "t " << times[i];
    }
}

TEST_F(SequenceMacHistory, CopiesAndMovedObjectsGiveTheSameAnswers) {
    const auto expected = fresh_codes();
    auto original = make();
    for (const auto t : times) original.sequence_at(t);

    const SequenceMac copy = original;
    std::vector<SequenceMac> list;
    list.push_back(std::move(original));
    list.reserve(64);  // moves the element again
    auto assigned = make();
    assigned = copy;

    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(copy.sequence_at(times[i]), expected[i]);
        EXPECT_EQ(list.front().sequence_at(times[i]), expected[i]);
        EXPECT_EQ(assigned.sequence_at(times[i]), expected[i]);
    }
}

TEST(SequenceMacDeathTest, ZeroPeriodStopsWhenACodeIsAsked) {
    const auto mac = SequenceMac::create(std::string_view("k"), 22, 0);
    EXPECT_DEATH(mac.sequence_at(1'700'000'000), "period of 0");
}

TEST(SequenceMacDeathTest, MovedFromObjectStops) {
    auto mac = SequenceMac::create(std::string_view("k"), 22, 30);
    const auto target = std::move(mac);
    EXPECT_DEATH(mac.sequence_at(1'700'000'000), "moved from");  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(target.sequence_at(0), SequenceMac::create(std::string_view("k"), 22, 30).sequence_at(0));
}

}  // namespace
