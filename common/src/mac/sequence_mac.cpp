#include <wicketry/mac.hpp>

#include <array>
#include <charconv>

#include <wicketry/fatal.hpp>

#include <openssl/crypto.h>

#include "mac/openssl.hpp"

namespace wicketry {

// The two SHA3-256 states of HMAC after the key: inner has absorbed K0 ^ ipad,
// outer K0 ^ opad, and neither has seen a message byte. Never changed after
// construction; every code starts from copies.
struct SequenceMac::Keyed {
    openssl::MdCtx inner;
    openssl::MdCtx outer;
};

namespace {

constexpr std::size_t block_size = 136;  // SHA3-256 rate, HMAC's B
constexpr std::size_t digest_size = 32;
constexpr std::uint8_t ipad = 0x36;
constexpr std::uint8_t opad = 0x5C;

// Wipes a buffer of key material on every way out of the scope.
class Wiped {
public:
    explicit Wiped(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

private:
    std::span<std::uint8_t> bytes_;
};

// RFC 2104: a key longer than the block is hashed, then zero-filled to B.
void pad_key(std::span<const std::uint8_t> key, std::array<std::uint8_t, block_size>& k0) {
    k0.fill(0);
    if (key.size() > block_size) {
        unsigned int length = 0;
        openssl::check(EVP_Digest(key.data(), key.size(), k0.data(), &length, openssl::sha3_256(), nullptr),
                       "EVP_Digest of a long key");
    } else {
        std::copy(key.begin(), key.end(), k0.begin());
    }
}

openssl::MdCtx absorb_padded_key(const std::array<std::uint8_t, block_size>& k0, std::uint8_t pad,
                                 std::array<std::uint8_t, block_size>& scratch) {
    for (std::size_t i = 0; i < block_size; ++i) scratch[i] = k0[i] ^ pad;
    auto ctx = openssl::new_md_ctx();
    openssl::check(EVP_DigestInit_ex(ctx.get(), openssl::sha3_256(), nullptr), "EVP_DigestInit_ex");
    openssl::check(EVP_DigestUpdate(ctx.get(), scratch.data(), scratch.size()), "EVP_DigestUpdate of a key pad");
    return ctx;
}

// Feeds `message` to a copy of `keyed` and finishes it into `digest`.
void finish_copy(EVP_MD_CTX* work, const EVP_MD_CTX* keyed, std::span<const std::uint8_t> message,
                 std::array<std::uint8_t, digest_size>& digest) {
    unsigned int length = 0;
    openssl::check(EVP_MD_CTX_copy_ex(work, keyed), "EVP_MD_CTX_copy_ex");
    openssl::check(EVP_DigestUpdate(work, message.data(), message.size()), "EVP_DigestUpdate");
    openssl::check(EVP_DigestFinal_ex(work, digest.data(), &length), "EVP_DigestFinal_ex");
}

}  // namespace

SequenceMac SequenceMac::create(std::span<const std::uint8_t> psk, std::uint16_t port, std::uint64_t period) {
    std::vector<std::uint8_t> key = key_block(psk, port);
    std::array<std::uint8_t, block_size> k0;
    std::array<std::uint8_t, block_size> padded;
    const Wiped wipe_key(key), wipe_k0(k0), wipe_padded(padded);

    pad_key(key, k0);
    auto keyed = std::make_shared<Keyed>();
    keyed->inner = absorb_padded_key(k0, ipad, padded);
    keyed->outer = absorb_padded_key(k0, opad, padded);
    return SequenceMac(std::move(keyed), period);
}

SequenceMac SequenceMac::create(std::string_view psk, std::uint16_t port, std::uint64_t period) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(psk.data());
    return create(std::span(bytes, psk.size()), port, period);
}

KnockCode SequenceMac::sequence_at(std::uint64_t t) const {
    if (!keyed_) {
        fatal("Internal error: SequenceMac used after it was moved from");
    }
    // At most 20 digits: the message always fits in one SHA3-256 block.
    std::array<char, 20> text;
    const auto end = std::to_chars(text.begin(), text.end(), window_index(t, period_)).ptr;
    const std::span message(reinterpret_cast<const std::uint8_t*>(text.data()),
                            static_cast<std::size_t>(end - text.begin()));

    const auto work = openssl::new_md_ctx();
    std::array<std::uint8_t, digest_size> inner_digest;
    std::array<std::uint8_t, digest_size> digest;
    finish_copy(work.get(), keyed_->inner.get(), message, inner_digest);
    finish_copy(work.get(), keyed_->outer.get(), inner_digest, digest);

    return static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
           static_cast<std::uint32_t>(digest[2]) << 8 | static_cast<std::uint32_t>(digest[3]);
}

}  // namespace wicketry
