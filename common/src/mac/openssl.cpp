#include "mac/openssl.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/err.h>

namespace wicketry::openssl {

void fail(const char* operation) {
    std::fprintf(stderr, "Internal error: OpenSSL failed: %s\n", operation);
    ERR_print_errors_fp(stderr);
    std::abort();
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
