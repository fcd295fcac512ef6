/*
 * Plugs the DPAPI functions into the TokenProtection interface; the adapter holds no state, so its
 * instances are interchangeable.
 */
#include "config/windows/dpapi.h"

namespace nuo::config {

namespace {

class DpapiProtection final : public TokenProtection {
public:
    Result<std::string> protect(std::string_view plain) override { return DPAPIEncrypt(plain); }
    Unprotected unprotect(std::string_view stored) override { return DPAPIDecrypt(stored); }
};

}  // namespace

std::unique_ptr<TokenProtection> platformTokenProtection() {
    return std::make_unique<DpapiProtection>();
}

}  // namespace nuo::config
