#include "mac/openssl.hpp"

#include <string>

#include <openssl/err.h>
#include <wicketry/fatal.hpp>

namespace wicketry::openssl {

void fail(const char* operation) {
    // The message, then OpenSSL's error queue one line each.
    std::string text = std::string("Internal error: OpenSSL failed: ") + operation + "\n";
    ERR_print_errors_cb(
        [](const char* line, std::size_t length, void* into) {
            static_cast<std::string*>(into)->append(line, length);
            return 1;
        },
        &text);
    text.pop_back();  // fatal() ends the last line
    fatal(text);
}

const EVP_MD* sha3_256() {
    // Fetching explicitly once spares the implicit provider lookup that every
    // EVP_DigestInit_ex with EVP_sha3_256() would do.
    static const Md md = [] {
        Md fetched(EVP_MD_fetch(nullptr, "SHA3-256", nullptr));
        if (!fetched) fail("EVP_MD_fetch SHA3-256");
        return fetched;
    }();
    return md.get();
}

MdCtx new_md_ctx() {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail("EVP_MD_CTX_new");
    return ctx;
}

}  // namespace wicketry::openssl
