/*
 * Checks authenticated encryption in three ways: against a known answer, by sealing and opening
 * again, and with damaged input. Sealed data is one string holding nonce, ciphertext and tag in
 * that order, and the tests cut it by kNonceSize and kTagSize. A failed open gives an empty
 * optional, which differs from successfully opening an empty text.
 */
#include "platform/crypto.h"

#include <gtest/gtest.h>

#include "common/format.h"

namespace nuo::crypto {
namespace {

std::string hex(std::string_view text) {
    std::string out;
    EXPECT_TRUE(hexDecode(text, out));
    return out;
}

// AES-256-GCM test case 15 of McGrew and Viega's GCM paper (96-bit nonce, no additional data).
const std::string kKey = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
const std::string kPlain =
    hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
// 12 bytes of nonce, 64 of ciphertext and 16 of tag, 92 in all.
const std::string kSealed =
    hex("cafebabefacedbaddecaf888"
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
        "b094dac5d93471bdec1a502270e3cc6c");

TEST(AesGcm, OpensTheKnownAnswer) {
    EXPECT_EQ(aesGcmOpen(kKey, kSealed), kPlain);
    // Just nonce and tag, 28 bytes: the shortest input that can open, and it yields an empty
    // string rather than no value.
    EXPECT_EQ(
        aesGcmOpen(std::string(32, '\0'), hex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b")),
        std::string());
}

TEST(AesGcm, SealsWithAFreshNonceAndOpensAgain) {
    // Sizes on both sides of the 16-byte AES block; 17 bytes seal to 12 + 17 + 16 = 45.
    for (const std::size_t size : {0u, 1u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(size);
        const std::string plain(size, 'p');
        const auto a = aesGcmSeal(kKey, plain);
        const auto b = aesGcmSeal(kKey, plain);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), kNonceSize + size + kTagSize);
        // Reusing a nonce under one key breaks GCM, so equal inputs must still get different ones.
        EXPECT_NE(a->substr(0, kNonceSize), b->substr(0, kNonceSize));
        EXPECT_EQ(aesGcmOpen(kKey, *a), plain);
    }
}

TEST(AesGcm, RejectsChangedInputAndWrongSizes) {
    for (const std::size_t pos : {std::size_t{0}, kNonceSize, kSealed.size() - 1}) {  // nonce, body, tag
        std::string changed = kSealed;
        changed[pos] = static_cast<char>(changed[pos] ^ 1);
        EXPECT_FALSE(aesGcmOpen(kKey, changed)) << pos;
    }
    std::string otherKey = kKey;
    otherKey[31] = static_cast<char>(otherKey[31] ^ 0x80);
    EXPECT_FALSE(aesGcmOpen(otherKey, kSealed));
    // 27 bytes, one too few for a nonce and a tag.
    EXPECT_FALSE(aesGcmOpen(kKey, kSealed.substr(0, kNonceSize + kTagSize - 1)));
    EXPECT_FALSE(aesGcmOpen(kKey.substr(1), kSealed));
    EXPECT_FALSE(aesGcmSeal(kKey.substr(1), "x"));
    EXPECT_FALSE(aesGcmSeal(kKey + "x", "x"));
}

}  // namespace
}  // namespace nuo::crypto
