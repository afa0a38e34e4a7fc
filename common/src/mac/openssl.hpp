#pragma once
// Owners for the OpenSSL handles of the knock-code library, and the one way
// out when OpenSSL fails: with fixed algorithms and in-memory data it only
// fails when memory runs out or the installation is broken, which no caller
// could handle, so the process stops.

#include <memory>

#include <openssl/evp.h>

namespace wicketry::openssl {

struct MdFree {
    void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

using Md = std::unique_ptr<EVP_MD, MdFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Ends the process through wicketry::fatal with "OpenSSL failed: <operation>"
// and OpenSSL's error queue.
[[noreturn]] void fail(const char* operation);

// Ends the process through fail() unless OpenSSL reported success (1).
inline void check(int status, const char* operation) {
    if (status != 1) fail(operation);
}

// SHA3-256, fetched once per process.
const EVP_MD* sha3_256();

// A fresh, empty digest context.
MdCtx new_md_ctx();

}  // namespace wicketry::openssl
