#pragma once
// The build's enciphered address settings: the three service base addresses and the help and
// purchase pages, kept as hexadecimal AES-256-GCM entries and deciphered at start.
#include <array>
#include <string>
#include <string_view>

namespace nuo::api {

// Deciphers one entry (hex of nonce || sealed text || tag) under `key` (32 bytes). The empty
// text on any failure: bad hex, fewer than 12 bytes, wrong key or damaged text.
std::string decryptString(std::string_view hexText, std::string_view key);
// The same under the build's key.
std::string decryptString(std::string_view hexText);

// The build's 32-byte key, assembled from its four 8-byte constants.
std::string buildKey();

// Deciphered once, at program start; an entry that fails to decipher is the empty text.
const std::array<std::string, 3>& serviceBaseURLs();
const std::string& helpPageURL();
const std::string& purchasePageURL();

}  // namespace nuo::api
