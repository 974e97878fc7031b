#include "platform/digest.h"

#include <openssl/evp.h>

namespace platform {

std::optional<md5_digest> md5(const std::uint8_t *bytes, std::size_t length) {
    md5_digest digest{};
    unsigned int digest_length = 0;
    if (EVP_Digest(bytes, length, digest.data(), &digest_length, EVP_md5(), nullptr) != 1 ||
        digest_length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace platform
