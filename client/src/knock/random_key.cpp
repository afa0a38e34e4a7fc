// A new key from getrandom, in base64.
#include "knock/random_key.hpp"

#include <string.h>  // explicit_bzero
#include <sys/random.h>

#include <array>
#include <cerrno>

#include <nettle/base64.h>

namespace wicketry::knock {

namespace {

// Wipes the raw random bytes whatever way random_key leaves.
struct RawBytes {
    std::array<unsigned char, random_key_bytes> bytes{};
    ~RawBytes() { ::explicit_bzero(bytes.data(), bytes.size()); }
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
    // Padded base64, 4 * ceil(n / 3) characters.
    std::string text(BASE64_ENCODE_RAW_LENGTH(raw.bytes.size()), '\0');
    base64_encode_raw(text.data(), raw.bytes.size(), raw.bytes.data());
    Secret key{text};
    wipe_string(text);
    return key;
}

}  // namespace wicketry::knock
