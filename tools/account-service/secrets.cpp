/*
 * Makes and checks the account service's credentials on top of OpenSSL: password hashes, random
 * tokens and codes, digests, base32 text and time-based codes. Random values come from randomRaw,
 * which throws when the generator fails instead of handing back unfilled bytes. Hashing and
 * checking a password share one derivation, as making and checking a time-based code do. Raw bytes
 * travel in std::string and may contain NULs, so they need toHex or base32Encode before they are
 * shown.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace nuo::devsvc {

namespace {

std::string randomRaw(std::size_t n) {
    std::string out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("random source failed");
    }
    return out;
}

std::string hexOf(const unsigned char* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        s += kHex[p[i] >> 4];
        s += kHex[p[i] & 0xF];
    }
    return s;
}

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
    std::string out(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

}  // namespace

PasswordHash hashPassword(std::string_view password) {
    PasswordHash h;
    h.salt = randomRaw(16);
    h.hash = pbkdf2(password, h.salt, h.iterations);
    return h;
}

// The stored iteration count is used, not the current default, so existing hashes keep verifying
// after kPasswordIterations changes. A record without a hash matches no password.
bool checkPassword(std::string_view password, const PasswordHash& stored) {
    if (stored.hash.empty() || stored.iterations <= 0) return false;
    const std::string got = pbkdf2(password, stored.salt, stored.iterations);
    // CRYPTO_memcmp reads the same length from both buffers, so the sizes must be compared first.
    // Its running time does not depend on where the bytes differ.
    return got.size() == stored.hash.size() && CRYPTO_memcmp(got.data(), stored.hash.data(), got.size()) == 0;
}

std::string randomHex(std::size_t bytes) {
    const std::string raw = randomRaw(bytes);
    return hexOf(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string randomKey(std::size_t bytes) { return randomRaw(bytes); }

std::string toHex(std::string_view raw) {
    return hexOf(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return hexOf(md, sizeof md);
}

std::string randomCode() {
    // Four digits: the sign-in screen's e-mail code field holds four. Rejection sampling keeps
    // them uniform.
    for (;;) {
        const std::string raw = randomRaw(4);
        std::uint32_t v = 0;
        for (unsigned char c : raw) v = (v << 8) | c;
        // 4294960000 is the largest multiple of 10000 that fits in 32 bits. Keeping the 7296
        // values from there up would make codes 0000 to 7295 slightly more likely.
        if (v >= 4294960000u) continue;
        std::string code = std::to_string(v % 10000);
        return std::string(4 - code.size(), '0') + code;
    }
}

std::string base32Encode(std::string_view raw) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : raw) {
        // Bits already written out shift off the top of the unsigned buffer. At most 4 unread bits
        // remain before a byte is added, so 12 is the most ever needed.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The last 1 to 4 bits are filled with zeros on the right: the byte 0xFF gives 11111 and
    // 11100, hence "74".
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else if (c == '=' || c == ' ') continue;
        else return std::nullopt;
        buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out += static_cast<char>((buffer >> (bits - 8)) & 0xFF);
            bits -= 8;
        }
    }
    // Fewer than 8 leftover bits are dropped as fill: "74" carries 10 bits and decodes to the
    // single byte 0xFF.
    return out;
}

std::string totp(std::string_view key, std::int64_t unixSeconds, int digits) {
    std::uint64_t counter = static_cast<std::uint64_t>(unixSeconds / 30);
    unsigned char msg[8];
    // The counter is hashed as 8 big-endian bytes, so the loop fills from the end.
    for (int i = 7; i >= 0; --i) {
        msg[i] = static_cast<unsigned char>(counter & 0xFF);
        counter >>= 8;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), msg, sizeof msg, md, &mdLen);
    // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20-byte
    // SHA-1 digest. Masking the top bit keeps the number at 31 bits.
    const int offset = md[mdLen - 1] & 0x0F;
    const std::uint32_t bin = (static_cast<std::uint32_t>(md[offset] & 0x7F) << 24) |
                              (static_cast<std::uint32_t>(md[offset + 1]) << 16) |
                              (static_cast<std::uint32_t>(md[offset + 2]) << 8) | md[offset + 3];
    std::uint32_t mod = 1;
    for (int i = 0; i < digits; ++i) mod *= 10;
    std::string code = std::to_string(bin % mod);
    // Leading zeros are part of the code: a remainder of 42 becomes "000042" with six digits.
    return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

bool checkTotp(std::string_view key, std::string_view code, std::int64_t unixSeconds) {
    for (int step = -1; step <= 1; ++step) {
        const std::string want = totp(key, unixSeconds + step * 30);
        if (want.size() == code.size() && CRYPTO_memcmp(want.data(), code.data(), want.size()) == 0) return true;
    }
    return false;
}

}  // namespace nuo::devsvc
