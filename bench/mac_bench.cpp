// Cost of a knock code: SequenceMac (keyed once, copied per code) against
// building HMAC-SHA3-256 from the key for every code, and against the other
// way OpenSSL offers to reuse a keyed HMAC (EVP_MAC_CTX_dup).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
        unsigned int length = 0;
        benchmark::DoNotOptimize(HMAC(EVP_sha3_256(), key.data(), static_cast<int>(key.size()),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                      digest.data(), &length));
        t += period;
    }
}
BENCHMARK(one_shot_hmac);

struct MacFree {
    void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

// The alternative to copying two digest states: a keyed EVP_MAC HMAC context,
// duplicated per code.
void evp_mac_dup(benchmark::State& state) {
    const auto key = wicketry::key_block(bytes(psk), port);
    const std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> keyed(EVP_MAC_CTX_new(hmac.get()));
    char digest_name[] = "SHA3-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (!keyed || EVP_MAC_init(keyed.get(), key.data(), key.size(), params) != 1) {
        state.SkipWithError("EVP_MAC_init failed");
        return;
    }
    std::uint64_t t = start;
    for (auto _ : state) {
        const std::string message = std::to_string(t / period);
        const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> work(EVP_MAC_CTX_dup(keyed.get()));
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
        std::size_t length = 0;
        EVP_MAC_update(work.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MAC_final(work.get(), digest.data(), &length, digest.size());
        benchmark::DoNotOptimize(digest);
        t += period;
    }
}
BENCHMARK(evp_mac_dup);

}  // namespace

BENCHMARK_MAIN();
