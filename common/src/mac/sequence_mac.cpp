// HMAC-SHA3-256 over a window index, with the key block absorbed once per port and key.
#include <wicketry/mac.hpp>

#include <string.h>  // explicit_bzero

#include <array>
#include <charconv>

#include <wicketry/fatal.hpp>

#include <nettle/sha3.h>

namespace wicketry {

namespace {

// Wipes a buffer of key material on every way out of the scope.
class Wiped {
public:
    Wiped(void* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { ::explicit_bzero(bytes_, size_); }

private:
    void* bytes_;
    std::size_t size_;
};

}  // namespace

// The two SHA3-256 states of HMAC after the key: inner has absorbed K0 ^ ipad,
// outer K0 ^ opad, and neither has seen a message byte. Never changed after
// construction; every code starts from copies. Both are as secret as the key.
struct SequenceMac::Keyed {
    sha3_256_ctx inner{};
    sha3_256_ctx outer{};

    Keyed() = default;
    Keyed(const Keyed&) = delete;
    Keyed& operator=(const Keyed&) = delete;
    ~Keyed() {
        ::explicit_bzero(&inner, sizeof inner);
        ::explicit_bzero(&outer, sizeof outer);
    }
};

namespace {

constexpr std::size_t block_size = SHA3_256_BLOCK_SIZE;  // 136, the SHA3-256 rate: HMAC's B
constexpr std::size_t digest_size = SHA3_256_DIGEST_SIZE;
constexpr std::uint8_t ipad = 0x36;
constexpr std::uint8_t opad = 0x5C;

// RFC 2104: a key longer than the block is hashed, then zero-filled to B.
void pad_key(std::span<const std::uint8_t> key, std::array<std::uint8_t, block_size>& k0) {
    k0.fill(0);
    if (key.size() > block_size) {
        sha3_256_ctx ctx;
        const Wiped wipe_ctx(&ctx, sizeof ctx);
        sha3_256_init(&ctx);
        sha3_256_update(&ctx, key.size(), key.data());
        sha3_256_digest(&ctx, digest_size, k0.data());
    } else {
        std::copy(key.begin(), key.end(), k0.begin());
    }
}

void absorb_padded_key(sha3_256_ctx& ctx, const std::array<std::uint8_t, block_size>& k0, std::uint8_t pad,
                       std::array<std::uint8_t, block_size>& scratch) {
    for (std::size_t i = 0; i < block_size; ++i) scratch[i] = k0[i] ^ pad;
    sha3_256_init(&ctx);
    sha3_256_update(&ctx, scratch.size(), scratch.data());
}

// Feeds `message` to a copy of `keyed` in `work` and finishes it into `digest`.
void finish_copy(sha3_256_ctx& work, const sha3_256_ctx& keyed, std::span<const std::uint8_t> message,
                 std::array<std::uint8_t, digest_size>& digest) {
    work = keyed;
    sha3_256_update(&work, message.size(), message.data());
    sha3_256_digest(&work, digest.size(), digest.data());
}

}  // namespace

SequenceMac SequenceMac::create(std::span<const std::uint8_t> psk, std::uint16_t port, std::uint64_t period) {
    std::vector<std::uint8_t> key = key_block(psk, port);
    std::array<std::uint8_t, block_size> k0;
    std::array<std::uint8_t, block_size> padded;
    const Wiped wipe_key(key.data(), key.size()), wipe_k0(k0.data(), k0.size()),
        wipe_padded(padded.data(), padded.size());

    pad_key(key, k0);
    auto keyed = std::make_shared<Keyed>();
    absorb_padded_key(keyed->inner, k0, ipad, padded);
    absorb_padded_key(keyed->outer, k0, opad, padded);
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

    // A copy of a keyed state is as secret as the key: wiped after use.
    sha3_256_ctx work;
    const Wiped wipe_work(&work, sizeof work);
    std::array<std::uint8_t, digest_size> inner_digest;
    std::array<std::uint8_t, digest_size> digest;
    finish_copy(work, keyed_->inner, message, inner_digest);
    finish_copy(work, keyed_->outer, inner_digest, digest);

    return static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
           static_cast<std::uint32_t>(digest[2]) << 8 | static_cast<std::uint32_t>(digest[3]);
}

}  // namespace wicketry
