#pragma once
// Throwaway Ed25519 key pairs made at test time (libsodium), to sign catalogs and release
// documents. No private key is ever stored.
#include "quarn_trust/b64.hpp"
#include "quarn_trust/keys.hpp"

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace quarn_test {

class TestSigner {
public:
    TestSigner() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
    }
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;
    ~TestSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

    const std::array<unsigned char, 32>& public_key() const { return public_key_; }
    std::string pem() const { return quarn_trust::keys::ed25519_public_key_pem(public_key_); }

    // The 64 signature bytes.
    std::string sign(std::string_view message) const {
        std::string sig(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key_.data());
        return sig;
    }
    std::string sign_base64(std::string_view message) const {
        return quarn_trust::b64::encode_standard(sign(message));
    }

private:
    std::array<unsigned char, 32> public_key_{};
    std::array<unsigned char, 64> secret_key_{};
};

} // namespace quarn_test
