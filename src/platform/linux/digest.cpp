#include "platform/digest.h"

// libcrypto's low-level MD5 functions, deprecated since OpenSSL 3.0, compute the digest over the
// caller's context and touch nothing global. The EVP interface instead sets up libcrypto's
// library context, providers, configuration and engines at its first use: thousands of
// allocations on the calling thread (a host's, inside ZEVA_CreateSession), one of which failing
// leaves libcrypto broken for the process (OpenSSL 3.0 then takes locks it never made).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace platform {

std::optional<md5_digest> md5(const std::uint8_t *bytes, std::size_t length) {
    MD5_CTX context;
    md5_digest digest{};
    if (MD5_Init(&context) != 1 || MD5_Update(&context, bytes, length) != 1 ||
        MD5_Final(digest.data(), &context) != 1) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace platform
