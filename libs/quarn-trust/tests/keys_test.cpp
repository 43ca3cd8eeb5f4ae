// Ed25519 keys and strict verification: RFC 8032 vectors, an independent implementation
// (OpenSSL) for PEM and signatures, and vectors that only a lenient verifier accepts.
#include "quarn_json/ascii.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_trust/b64.hpp"
#include "quarn_trust/keys.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>

namespace keys_test {

namespace {

using namespace quarn_trust::keys;
using Bytes32 = std::array<unsigned char, 32>;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(quarn_json::ascii::hex_value(hex[i]) * 16 +
                                        quarn_json::ascii::hex_value(hex[i + 1])));
    return out;
}

Bytes32 bytes32(std::string_view raw) {
    Bytes32 b{};
    std::copy(raw.begin(), raw.begin() + 32, reinterpret_cast<char*>(b.data()));
    return b;
}

VerifyingKey key_of(std::string_view raw) {
    return VerifyingKey{bytes32(raw)};
}

struct Rfc8032 {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Rfc8032 kVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0303dca179c138ac17ad9bef1177331a704"},
};

// The group order L, little-endian.
const std::string kOrderL =
    unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
const std::string kIdentity =
    unhex("0100000000000000000000000000000000000000000000000000000000000000");
// A point of order 8.
const std::string kTorsion8 =
    unhex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05");

// a + b for 32-byte little-endian numbers (no overflow in the cases used).
std::string add_le(std::string_view a, std::string_view b) {
    std::string out(32, '\0');
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned s = std::uint8_t(a[i]) + std::uint8_t(b[i]) + carry;
        out[i] = static_cast<char>(s & 0xff);
        carry = s >> 8;
    }
    return out;
}

std::string point_add(std::string_view p, std::string_view q) {
    std::string r(32, '\0');
    EXPECT_EQ(crypto_core_ed25519_add(reinterpret_cast<unsigned char*>(r.data()),
                                      reinterpret_cast<const unsigned char*>(p.data()),
                                      reinterpret_cast<const unsigned char*>(q.data())),
              0);
    return r;
}

// The challenge scalar k = SHA-512(R || A || M) mod L, as RFC 8032 verification computes it.
std::string challenge(std::string_view r, std::string_view a, std::string_view m) {
    const std::string input = std::string(r) + std::string(a) + std::string(m);
    unsigned char h[64];
    crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string k(32, '\0');
    crypto_core_ed25519_scalar_reduce(reinterpret_cast<unsigned char*>(k.data()), h);
    return k;
}

std::string openssl_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

TEST(Ed25519, VerifiesRfc8032VectorsAndRefusesAnyChange) {
    ASSERT_GE(sodium_init(), 0);
    for (const auto& v : kVectors) {
        const std::string pk = unhex(v.public_key);
        const std::string msg = unhex(v.message);
        const std::string sig = unhex(v.signature);
        // The vectors themselves: the key and the (deterministic) signature follow from the seed.
        unsigned char derived_pk[32], sk[64];
        crypto_sign_seed_keypair(derived_pk, sk,
                                 reinterpret_cast<const unsigned char*>(unhex(v.seed).data()));
        ASSERT_EQ(std::string(reinterpret_cast<char*>(derived_pk), 32), pk);

        auto key = parse_ed25519_public_key_pem(ed25519_public_key_pem(bytes32(pk)));
        ASSERT_OK(key);
        EXPECT_TRUE(verify_ed25519(*key, msg, sig)) << v.message;

        EXPECT_FALSE(verify_ed25519(*key, msg + "x", sig));
        std::string flipped = sig;
        flipped[10] ^= 0x01;
        EXPECT_FALSE(verify_ed25519(*key, msg, flipped));
        EXPECT_FALSE(verify_ed25519(*key, msg, sig.substr(0, 63)));
        EXPECT_FALSE(verify_ed25519(*key, msg, sig + '\0'));
        EXPECT_FALSE(verify_ed25519(key_of(unhex(kVectors[0].public_key) == pk
                                               ? unhex(kVectors[1].public_key)
                                               : unhex(kVectors[0].public_key)),
                                    msg, sig));
    }
}

TEST(Ed25519, RefusesNonCanonicalS) {
    const auto& v = kVectors[1];
    const std::string sig = unhex(v.signature);
    const std::string r = sig.substr(0, 32);
    const std::string s = sig.substr(32);
    // S + L is the same scalar modulo L: a lenient verifier that reduces S accepts it.
    const std::string malleated = r + add_le(s, kOrderL);
    ASSERT_NE(malleated, sig);
    EXPECT_FALSE(verify_ed25519(key_of(unhex(v.public_key)), unhex(v.message), malleated));
}

TEST(Ed25519, RefusesSmallOrderKeyAndR) {
    ASSERT_GE(sodium_init(), 0);
    // kTorsion8 really has order 8: doubling three times gives the identity.
    std::string p = kTorsion8;
    for (int i = 0; i < 3; ++i)
        p = point_add(p, p);
    ASSERT_EQ(p, kIdentity);

    // A = R = T (order 8), S = 0. [S]B = R + [k]A holds exactly when (1 + k) = 0 mod 8, which one
    // message in eight satisfies: a signature for every key of that kind under lenient rules.
    std::string message;
    std::string k;
    for (int i = 0;; ++i) {
        message = "forged-" + std::to_string(i);
        k = challenge(kTorsion8, kTorsion8, message);
        if (((std::uint8_t(k[0]) & 7) + 1) % 8 == 0) break;
    }
    std::string lhs = kTorsion8; // R + [k]A, with [k]T = [k mod 8]T
    for (int i = 0; i < (std::uint8_t(k[0]) & 7); ++i)
        lhs = point_add(lhs, kTorsion8);
    ASSERT_EQ(lhs, kIdentity) << "the forgery satisfies the cofactorless equation";
    const std::string forged = kTorsion8 + std::string(32, '\0');
    EXPECT_FALSE(verify_ed25519(key_of(kTorsion8), message, forged));
    EXPECT_FALSE(verify_ed25519(key_of(kIdentity), message, kIdentity + std::string(32, '\0')));

    // Such keys do not even parse.
    for (const std::string& small : {kTorsion8, kIdentity}) {
        auto key = parse_ed25519_public_key_pem(ed25519_public_key_pem(bytes32(small)));
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().kind, KeyError::Kind::Invalid);
        EXPECT_TRUE(
            key.error().display().starts_with("invalid public key: not a valid Ed25519 point: "))
            << key.error().display();
    }
}

TEST(Ed25519, RefusesSmallOrderRUnderAValidKey) {
    ASSERT_GE(sodium_init(), 0);
    const auto& v = kVectors[0];
    const std::string pk = unhex(v.public_key);
    // The secret scalar a of the vector's seed, reduced mod L.
    unsigned char h[64];
    crypto_hash_sha512(h, reinterpret_cast<const unsigned char*>(unhex(v.seed).data()), 32);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    unsigned char wide[64] = {};
    std::copy(h, h + 32, wide);
    unsigned char a[32];
    crypto_core_ed25519_scalar_reduce(a, wide);

    // R = identity and S = k*a: [S]B - [k]A is the identity, so an equation check alone passes.
    const std::string message = "small R";
    const std::string k = challenge(kIdentity, pk, message);
    std::string s(32, '\0');
    crypto_core_ed25519_scalar_mul(reinterpret_cast<unsigned char*>(s.data()),
                                   reinterpret_cast<const unsigned char*>(k.data()), a);
    unsigned char sb[32], ka[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(
                  sb, reinterpret_cast<const unsigned char*>(s.data())),
              0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka,
                                                reinterpret_cast<const unsigned char*>(k.data()),
                                                reinterpret_cast<const unsigned char*>(pk.data())),
              0);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(sb), 32),
              std::string(reinterpret_cast<char*>(ka), 32));

    EXPECT_FALSE(verify_ed25519(key_of(pk), message, kIdentity + s));
}

TEST(Ed25519Pem, AgreesWithOpenSsl) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::string pem = openssl_pem(key.get());
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), raw, &len), 1);

    auto parsed = parse_ed25519_public_key_pem("issued by a test\n" + pem + "trailing words\n");
    ASSERT_OK(parsed);
    EXPECT_TRUE(std::equal(raw, raw + 32, parsed->bytes.begin()));
    // Our PEM writer gives OpenSSL's text byte for byte: 113 bytes in three lines.
    EXPECT_EQ(ed25519_public_key_pem(parsed->bytes), pem);
    EXPECT_EQ(pem.size(), 113u);

    // A signature made by OpenSSL verifies here.
    const std::string message = "signed elsewhere";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    EXPECT_TRUE(verify_ed25519(*parsed, message, sig));
}

TEST(Ed25519Pem, RefusesOtherKeysAndBrokenText) {
    for (const char* algorithm : {"RSA", "EC"}) {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            std::string(algorithm) == "RSA"
                ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
            &EVP_PKEY_free);
        ASSERT_TRUE(key) << algorithm;
        auto r = parse_ed25519_public_key_pem(openssl_pem(key.get()));
        ASSERT_FALSE(r) << algorithm;
        EXPECT_EQ(r.error().display(), "public key is not Ed25519") << algorithm;
    }
    struct Case {
        std::string pem;
        std::string display;
    } cases[] = {
        {"no block here", "invalid public key: no PUBLIC KEY PEM block"},
        {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n",
         "invalid public key: unterminated PUBLIC KEY PEM block"},
        {"-----BEGIN PUBLIC KEY-----\nnot*base64\n-----END PUBLIC KEY-----\n",
         "invalid public key: PEM body is not base64: invalid length 10"},
        {"-----BEGIN PUBLIC KEY-----\nYWJj\n-----END PUBLIC KEY-----\n",
         "invalid public key: PEM body is not a DER public key"},
        {"-----BEGIN PUBLIC KEY-----\n\n-----END PUBLIC KEY-----\n",
         "invalid public key: PEM body is not a DER public key"},
        {"-----BEGIN PRIVATE KEY-----\nYWJj\n-----END PRIVATE KEY-----\n",
         "invalid public key: no PUBLIC KEY PEM block"},
    };
    for (const auto& c : cases) {
        auto r = parse_ed25519_public_key_pem(c.pem);
        ASSERT_FALSE(r) << c.pem;
        EXPECT_EQ(r.error().display(), c.display) << c.pem;
    }
}

TEST(Ed25519Pem, BuiltInKeysFollowTheBuildSettings) {
    // An empty setting (the placeholder) verifies nothing; a configured one is a usable key.
    const std::pair<const std::string*, std::string_view> keys[] = {
        {&builtin_catalog_key_pem(), QUARN_TEST_CATALOG_KEY_BASE64},
        {&builtin_release_key_pem(), QUARN_TEST_RELEASE_KEY_BASE64}};
    for (const auto& [pem, setting] : keys) {
        EXPECT_TRUE(pem->starts_with("-----BEGIN PUBLIC KEY-----\n"));
        EXPECT_NE(pem->find(setting), std::string::npos);
        EXPECT_EQ(parse_ed25519_public_key_pem(*pem).has_value(), !setting.empty()) << *pem;
    }
}

} // namespace

} // namespace keys_test
