/*
 * Seals and opens byte strings with AES-GCM through Windows' CNG, in the layout nonce, ciphertext,
 * tag. Each call opens its own algorithm provider and key with gcmKey, points CNG at nonce and tag
 * with modeInfo, and handles the whole text in one encrypt or decrypt call. Failures come back as
 * nullopt without a reason.
 */
#include <windows.h>
// after windows.h, which defines its types
#include <bcrypt.h>

#include <climits>
#include <memory>
#include <type_traits>

#include "common/random.h"
#include "platform/crypto.h"

namespace nuo::crypto {

namespace {

// Errors and warnings have the top bit set and are negative as a signed number; zero and
// informational codes count as success.
bool succeeded(NTSTATUS status) {
    return status >= 0;
}

struct AlgFree {
    void operator()(BCRYPT_ALG_HANDLE h) const noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyFree {
    void operator()(BCRYPT_KEY_HANDLE h) const noexcept { BCryptDestroyKey(h); }
};
using AlgPtr = std::unique_ptr<std::remove_pointer_t<BCRYPT_ALG_HANDLE>, AlgFree>;
using KeyPtr = std::unique_ptr<std::remove_pointer_t<BCRYPT_KEY_HANDLE>, KeyFree>;

// CNG declares its input buffers without const, so the cast is needed even where it only reads.
PUCHAR bytes(const char* p) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(p));
}

// An AES-GCM key object for key; empty on failure. The algorithm handle must outlive the key.
KeyPtr gcmKey(std::string_view key, AlgPtr& alg) {
    BCRYPT_ALG_HANDLE rawAlg = nullptr;
    if (!succeeded(BCryptOpenAlgorithmProvider(&rawAlg, BCRYPT_AES_ALGORITHM, nullptr, 0))) return nullptr;
    // Handed to the caller at once, so the provider is closed even when a later step fails.
    alg.reset(rawAlg);
    auto* mode = reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM));
    // The mode has to be set before the key is made, because the key takes it over from the
    // provider. The size is in bytes and includes the string's terminating null.
    if (!succeeded(BCryptSetProperty(rawAlg, BCRYPT_CHAINING_MODE, mode, sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
        return nullptr;
    }
    BCRYPT_KEY_HANDLE rawKey = nullptr;
    // The length of the key selects the AES variant here, which makes the callers' check against
    // kKeySize matter.
    if (!succeeded(BCryptGenerateSymmetricKey(rawAlg, &rawKey, nullptr, 0, bytes(key.data()),
                                              static_cast<ULONG>(key.size()), 0))) {
        return nullptr;
    }
    return KeyPtr(rawKey);
}

// The result only points into the caller's buffers, which must outlive the cipher call. Encrypting
// writes the tag through pbTag, decrypting reads it there.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(const char* nonce, const char* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = bytes(nonce);
    info.cbNonce = static_cast<ULONG>(kNonceSize);
    info.pbTag = bytes(tag);
    info.cbTag = static_cast<ULONG>(kTagSize);
    return info;
}

}  // namespace

std::optional<std::string> aesGcmSeal(std::string_view key, std::string_view plain) {
    // CNG takes lengths as ULONG; subtracting on the right avoids an overflow in the sum.
    if (key.size() != kKeySize || plain.size() > ULONG_MAX - kNonceSize - kTagSize) return std::nullopt;
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    if (!randomBytes(out.data(), kNonceSize)) return std::nullopt;
    // Declared before the key, so that it is destroyed after it.
    AlgPtr alg;
    KeyPtr k = gcmKey(key, alg);
    if (!k) return std::nullopt;
    // The tag goes directly behind the ciphertext: for 5 bytes of text it starts at kNonceSize +
    // 5.
    auto info = modeInfo(out.data(), out.data() + kNonceSize + plain.size());
    ULONG written = 0;
    // The nonce travels in `info`, so the separate IV argument stays empty. GCM needs no padding,
    // so the output is as long as the input.
    if (!succeeded(BCryptEncrypt(k.get(), bytes(plain.data()), static_cast<ULONG>(plain.size()), &info,
                                 nullptr, 0, bytes(out.data() + kNonceSize), static_cast<ULONG>(plain.size()),
                                 &written, 0)) ||
        written != plain.size()) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view sealed) {
    if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize || sealed.size() > ULONG_MAX) {
        return std::nullopt;
    }
    const std::size_t bodySize = sealed.size() - kNonceSize - kTagSize;
    AlgPtr alg;
    KeyPtr k = gcmKey(key, alg);
    if (!k) return std::nullopt;
    auto info = modeInfo(sealed.data(), sealed.data() + kNonceSize + bodySize);
    std::string plain(bodySize, '\0');
    ULONG written = 0;
    // The call compares the tag itself and fails on a mismatch, in which case `plain` is dropped.
    if (!succeeded(BCryptDecrypt(k.get(), bytes(sealed.data() + kNonceSize), static_cast<ULONG>(bodySize),
                                 &info, nullptr, 0, bytes(plain.data()), static_cast<ULONG>(bodySize),
                                 &written, 0)) ||
        written != bodySize) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace nuo::crypto
