#pragma once
// Passwords (salted PBKDF2-HMAC-SHA256), session tokens, one-time codes and RFC 6238 TOTP.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuo::devsvc {

inline constexpr int kPasswordIterations = 100000;

struct PasswordHash {
    std::string salt;  // raw bytes
    std::string hash;  // raw bytes
    int iterations = kPasswordIterations;
};

PasswordHash hashPassword(std::string_view password);
bool checkPassword(std::string_view password, const PasswordHash& stored);

std::string randomHex(std::size_t bytes);
// `bytes` raw random bytes, as a TOTP key.
std::string randomKey(std::size_t bytes);
std::string toHex(std::string_view raw);
std::string sha256Hex(std::string_view data);
// A uniformly drawn four-digit code (the e-mailed second factor).
std::string randomCode();

// RFC 4648 base32 without padding (upper case); decoding accepts lower case and padding.
std::string base32Encode(std::string_view raw);
std::optional<std::string> base32Decode(std::string_view text);

// RFC 6238 TOTP with HMAC-SHA1, 30 s steps, `digits` digits, for Unix time `unixSeconds`.
std::string totp(std::string_view key, std::int64_t unixSeconds, int digits = 6);
// True when `code` matches the current step or one step either side.
bool checkTotp(std::string_view key, std::string_view code, std::int64_t unixSeconds);

}  // namespace nuo::devsvc
