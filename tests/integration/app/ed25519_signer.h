/*
 * The constructor generates one key that publicKey() and both signing methods share, and the
 * destructor frees it. signFile loads the whole file and passes its bytes to sign, so a file and a
 * string with equal bytes get equal signatures, Ed25519 being deterministic.
 */
#pragma once
// A fresh Ed25519 key pair for a test: signs texts and files, gives the raw public key.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace nuo::testing {

class Signer {
public:
    Signer() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &key_);
        EVP_PKEY_CTX_free(ctx);
    }
    ~Signer() { EVP_PKEY_free(key_); }
    std::string publicKey() const {
        std::string raw(32, '\0');
        size_t len = raw.size();
        EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(raw.data()), &len);
        return raw;
    }
    std::string signFile(const std::filesystem::path& file) const {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return sign(bytes.str());
    }
    std::string sign(const std::string& msg) const {
        std::string sig(64, '\0');
        size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument is null because Ed25519 does its own hashing; for the same reason
        // the message goes through the one-shot EVP_DigestSign, not through update calls.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
        EVP_MD_CTX_free(ctx);
        return sig;
    }

private:
    EVP_PKEY* key_ = nullptr;
};

}  // namespace nuo::testing
