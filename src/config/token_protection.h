#pragma once
// Protection of the session token at rest, bound to the current user account: DPAPI on Windows,
// AES-256-GCM under a per-user key file on Linux. The stored form is Base64 text.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace nuo::config {

// The outcome of unprotecting: on failure `text` is the stored text unchanged and `error` says why.
struct Unprotected {
    std::string text;
    Error error;
};

class TokenProtection {
public:
    virtual ~TokenProtection() = default;
    // Empty stays empty. On failure no protected text is returned.
    virtual Result<std::string> protect(std::string_view plain) = 0;
    // Empty stays empty; text that is not Base64 comes back unchanged without an error.
    virtual Unprotected unprotect(std::string_view stored) = 0;
};

// The current user's protection on this operating system.
std::unique_ptr<TokenProtection> platformTokenProtection();

}  // namespace nuo::config
