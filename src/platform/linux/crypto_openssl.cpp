/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls. A sealed string is
 * nonce, ciphertext and tag in one piece, so sealing puts a fresh random nonce in front and
 * opening cuts the three parts out by position. A wrong key length, an unusable size and a failed
 * cipher call all come back as nullopt, without a reason.
 */
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "common/random.h"
#include "platform/crypto.h"

namespace nuo::crypto {

namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}
const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::optional<std::string> aesGcmSeal(std::string_view key, std::string_view plain) {
    // EVP takes lengths as int, hence the INT_MAX bound.
    if (key.size() != kKeySize || plain.size() > static_cast<std::size_t>(INT_MAX) - kTagSize)
        return std::nullopt;
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    // GCM loses its protection when a nonce repeats under one key, so without random bytes nothing
    // is sealed.
    if (!randomBytes(out.data(), kNonceSize)) return std::nullopt;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out)) != 1) {
        return std::nullopt;
    }
    int len = 0;
    unsigned char* body = bytes(out) + kNonceSize;
    // An empty text skips the update; the result is then just nonce and tag.
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), body, &len, bytes(plain), static_cast<int>(plain.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view sealed) {
    if (key.size() != kKeySize || sealed.size() < kNonceSize + kTagSize ||
        sealed.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const std::string_view nonce = sealed.substr(0, kNonceSize);
    const std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
    std::string tag(sealed.substr(sealed.size() - kTagSize));
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1) {
        return std::nullopt;
    }
    std::string plain(body.size(), '\0');
    int len = 0;
    if (!body.empty() &&
        EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(body), static_cast<int>(body.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    // The tag has to be set before the final call, which does the comparing. Until that succeeds
    // `plain` holds unverified bytes, so a mismatch drops them.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &tail) != 1) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace nuo::crypto
