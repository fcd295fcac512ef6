#pragma once
// The Linux installer check: a detached Ed25519 signature (64 raw bytes) over the whole file,
// fetched from the download address plus ".sig".
#include <memory>
#include <string>

#include "app/installer.h"

namespace nuo::app {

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
