#pragma once
// The session token protected for the current Windows user account (CryptProtectData), stored
// as standard Base64 text.
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/token_protection.h"

namespace nuo::config {

// Empty gives empty. On failure the error reads "CryptProtectData: " + the system's error text.
Result<std::string> DPAPIEncrypt(std::string_view plain);

// Empty gives empty; text that is not Base64 comes back unchanged without an error. When the
// system call fails the text comes back unchanged with "CryptUnprotectData: " + the system's error.
Unprotected DPAPIDecrypt(std::string_view stored);

}  // namespace nuo::config
