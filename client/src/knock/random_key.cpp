#include "knock/random_key.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace wicketry::knock {

namespace {

// Wipes the raw random bytes whatever way random_key leaves.
struct RawBytes {
    std::array<unsigned char, random_key_bytes> bytes{};
    ~RawBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

Outcome<Secret> random_key() {
    RawBytes raw;
    std::size_t filled = 0;
    while (filled < raw.bytes.size()) {
        const ssize_t got = ::getrandom(raw.bytes.data() + filled, raw.bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(ExitStatus::failure, "cannot read random bytes: " + os_error_text(errno));
        filled += static_cast<std::size_t>(got);
    }
    // Base64 of n bytes is 4 * ceil(n / 3) characters; EVP_EncodeBlock adds a NUL.
    std::string text(4 * ((raw.bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), raw.bytes.data(),
                                       static_cast<int>(raw.bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    Secret key{text};
    wipe_string(text);
    return key;
}

}  // namespace wicketry::knock
