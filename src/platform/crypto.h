#pragma once
// AES-256-GCM as the program uses it everywhere: a 12-byte nonce, the sealed text laid out as
// nonce || ciphertext || 16-byte tag. OpenSSL on Linux, BCrypt on Windows.
#include <optional>
#include <string>
#include <string_view>

namespace nuo::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Seals plain under key (32 bytes) with a fresh random nonce. nullopt on any failure.
std::optional<std::string> aesGcmSeal(std::string_view key, std::string_view plain);

// Opens nonce || ciphertext || tag. nullopt on a wrong key size, a short input or a bad tag.
std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view sealed);

}  // namespace nuo::crypto
