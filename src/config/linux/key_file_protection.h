#pragma once
// Linux token protection: AES-256-GCM under a random 32-byte key of the user's own, kept in a
// file only its owner can read, away from the settings file. A settings file copied to another
// account or machine therefore does not give up the token.
#include <filesystem>
#include <mutex>
#include <string>

#include "config/token_protection.h"

namespace nuo::config {

class KeyFileProtection final : public TokenProtection {
public:
    explicit KeyFileProtection(std::filesystem::path keyFile);

    // Creates the key file on first use. Stored form: Base64 of nonce + sealed text + tag.
    Result<std::string> protect(std::string_view plain) override;
    Unprotected unprotect(std::string_view stored) override;

private:
    Result<std::string> key(bool create);

    const std::filesystem::path keyFile_;
    std::mutex mu_;
    std::string key_;  // once read
};

// $XDG_DATA_HOME/NUO VPN/token.key, else $HOME/.local/share/NUO VPN/token.key; empty when
// neither variable is set.
std::filesystem::path defaultTokenKeyPath();

}  // namespace nuo::config
