// Cost of a knock code: SequenceMac (keyed once, copied per code) against
// building HMAC-SHA3-256 from the key for every code.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nettle/hmac.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha3.h>

#include <wicketry/mac.hpp>

namespace {

constexpr std::string_view psk = "correct horse battery staple";
constexpr std::uint16_t port = 22;
constexpr std::uint64_t period = 30;
constexpr std::uint64_t start = 1'700'000'000;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// t advances by one period per code, so every call hashes a new message.
void sequence_at(benchmark::State& state) {
    const auto mac = wicketry::SequenceMac::create(psk, port, period);
    std::uint64_t t = start;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mac.sequence_at(t));
        t += period;
    }
}
BENCHMARK(sequence_at);

// Keying: the argument is the psk length; beyond 133 bytes the key is hashed first.
void create(benchmark::State& state) {
    const std::string key(static_cast<std::size_t>(state.range(0)), 'k');
    for (auto _ : state) {
        benchmark::DoNotOptimize(wicketry::SequenceMac::create(key, port, period));
    }
}
BENCHMARK(create)->Arg(psk.size())->Arg(512);

// Keying and one code: what the daemon would pay per code without keeping the keyed state.
void one_shot_hmac(benchmark::State& state) {
    const auto key = wicketry::key_block(bytes(psk), port);
    std::uint64_t t = start;
    for (auto _ : state) {
        const std::string message = std::to_string(t / period);
        struct HMAC_CTX(sha3_256_ctx) ctx;
        hmac_set_key(&ctx.outer, &ctx.inner, &ctx.state, &nettle_sha3_256, key.size(), key.data());
        hmac_update(&ctx.state, &nettle_sha3_256, message.size(),
                    reinterpret_cast<const std::uint8_t*>(message.data()));
        std::array<std::uint8_t, SHA3_256_DIGEST_SIZE> digest;
        hmac_digest(&ctx.outer, &ctx.inner, &ctx.state, &nettle_sha3_256, digest.size(), digest.data());
        benchmark::DoNotOptimize(digest);
        t += period;
    }
}
BENCHMARK(one_shot_hmac);

}  // namespace

BENCHMARK_MAIN();
