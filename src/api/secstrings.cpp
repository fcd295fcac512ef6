/*
 * Assembles the key from its constants and opens the sealed addresses with it. The first call of
 * an address accessor deciphers all five entries into one static record, and later calls hand out
 * references into that record.
 */
#include "api/secstrings.h"

#include <cstdint>

#include "api/secstrings_data.h"
#include "common/format.h"
#include "platform/crypto.h"

namespace nuo::api {

namespace {

void appendBigEndian(std::string& out, std::uint64_t v) {
    // The highest byte goes first: 0x0102030405060708 appends 01, 02 and so on to 08, always eight
    // bytes.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

struct Settings {
    std::array<std::string, 3> baseURLs;
    std::string help;
    std::string purchase;
};

const Settings& settings() {
    // A local static is initialised once even when threads race here; the others wait for the
    // first.
    static const Settings s = [] {
        const std::string key = buildKey();
        return Settings{{decryptString(generated::kServiceURL1, key), decryptString(generated::kServiceURL2, key),
                         decryptString(generated::kServiceURL3, key)},
                        decryptString(generated::kHelpURL, key),
                        decryptString(generated::kPurchaseURL, key)};
    }();
    return s;
}

}  // namespace

std::string buildKey() {
    std::string key;
    key.reserve(32);
    appendBigEndian(key, generated::kKeyPart1);
    appendBigEndian(key, generated::kKeyPart2);
    appendBigEndian(key, generated::kKeyPart3);
    appendBigEndian(key, generated::kKeyPart4);
    return key;
}

std::string decryptString(std::string_view hexText, std::string_view key) {
    std::string raw;
    if (!hexDecode(hexText, raw)) return {};
    // Text shorter than the nonce cannot be an entry, so it never reaches the cipher.
    if (raw.size() < crypto::kNonceSize) return {};
    auto opened = crypto::aesGcmOpen(key, raw);
    return opened ? std::move(*opened) : std::string();
}

std::string decryptString(std::string_view hexText) { return decryptString(hexText, buildKey()); }

const std::array<std::string, 3>& serviceBaseURLs() { return settings().baseURLs; }
const std::string& helpPageURL() { return settings().help; }
const std::string& purchasePageURL() { return settings().purchase; }

}  // namespace nuo::api
