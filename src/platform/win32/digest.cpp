#include "platform/digest.h"

#include "platform/win32/win32.h"

#include <bcrypt.h>

#include <memory>
#include <vector>

namespace platform {

namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

struct provider_closer {
    void operator()(void *provider) const {
        BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(provider), 0);
    }
};
struct hash_destroyer {
    void operator()(void *hash) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash)); }
};

}  // namespace

// The hash object's memory is the caller's, as the system asks before Windows 7. BCryptHash, which
// does all of it in one call, exists only from Windows 10 on.
std::optional<md5_digest> md5(const std::uint8_t *bytes, std::size_t length) {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
        return std::nullopt;
    }
    const std::unique_ptr<void, provider_closer> provider(opened);
    DWORD object_length = 0;
    ULONG got = 0;
    if (!succeeded(BCryptGetProperty(opened, BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&object_length), sizeof object_length,
                                     &got, 0)) ||
        got != sizeof object_length) {
        return std::nullopt;
    }
    std::vector<UCHAR> object(object_length);
    BCRYPT_HASH_HANDLE created = nullptr;
    if (!succeeded(
            BCryptCreateHash(opened, &created, object.data(), object_length, nullptr, 0, 0))) {
        return std::nullopt;
    }
    const std::unique_ptr<void, hash_destroyer> hash(created);
    md5_digest digest{};
    // BCryptHashData takes at most 4 GiB a call; an identity block is 2 KiB.
    if (length > 0xFFFFFFFFU ||
        !succeeded(
            BCryptHashData(created, const_cast<PUCHAR>(bytes), static_cast<ULONG>(length), 0)) ||
        !succeeded(
            BCryptFinishHash(created, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace platform
