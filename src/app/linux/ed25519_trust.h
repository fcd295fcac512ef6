#pragma once
// The Linux installer check: a detached Ed25519 signature (64 raw bytes) over the whole file,
// fetched from the download address plus ".sig".
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/installer.h"

namespace nuo::app {

// Whether `signature` (64 raw bytes) is the Ed25519 signature of the whole file by `publicKey`
// (the raw 32-byte key).
bool ed25519FileSignedBy(const std::filesystem::path& file, std::string_view signature, std::string_view publicKey);
// The detached signature at `url` + ".sig": 64 raw bytes, else an error that says why not.
Result<std::string> fetchDetachedSignature(platform::HttpClient& http, const std::string& url);

// The raw public key built into this program that updates are signed with; empty when the build
// has none (or its text is no key).
std::string buildUpdateKey();

class Ed25519TrustCheck final : public TrustCheck {
public:
    // publicKey: the raw 32-byte key; any other size trusts nothing.
    Ed25519TrustCheck(std::string publicKey, std::shared_ptr<platform::HttpClient> http);
    bool trusted(const std::filesystem::path& file, const std::string& url) override;

private:
    std::string key_;
    std::shared_ptr<platform::HttpClient> http_;
};

}  // namespace nuo::app
