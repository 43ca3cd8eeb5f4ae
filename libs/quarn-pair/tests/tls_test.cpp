// The listener's identity: the certificate's fields, the key's storage and every repair.
#include "quarn_pair/service.hpp"
#include "quarn_pair/tls.hpp"

#include "net/test_pki.hpp"
#include "pair_support.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

namespace tls_test {
namespace {

using namespace quarn_pair;
namespace fs = std::filesystem;

struct Cert {
    X509* x = nullptr;
    explicit Cert(const std::vector<std::uint8_t>& der) {
        const unsigned char* p = der.data();
        x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~Cert() { X509_free(x); }
    std::string time_text(const ASN1_TIME* t) const {
        struct tm tm {};
        ASN1_TIME_to_tm(t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        return buf;
    }
    std::string not_before() const { return time_text(X509_get0_notBefore(x)); }
    std::string not_after() const { return time_text(X509_get0_notAfter(x)); }
};

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    const auto s = quarn_test::read_file(p);
    return {s.begin(), s.end()};
}

TEST(PairTls, CertificateDatesNamesAndSerial) {
    pair_support::Rig rig;
    const auto& id = rig.id();
    Cert cert(id.cert_der);
    ASSERT_NE(cert.x, nullptr);
    EXPECT_EQ(cert.not_before(), "2024-03-28T00:00:00Z");
    EXPECT_EQ(cert.not_after(), "2034-03-28T00:00:00Z");
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.x), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "quarn-pair");
    EXPECT_EQ(X509_check_host(cert.x, "quarn-pair", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_verify(cert.x, X509_get0_pubkey(cert.x)), 1);
    EXPECT_EQ(id.fingerprint.size(), 43u);
    EXPECT_EQ(file_bytes(rig.folder / "cert.der"), id.cert_der);
    struct stat st {};
    ASSERT_EQ(::stat((rig.folder / "cert.der").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The key is stored as standard base64 of its PKCS#8 form.
    EXPECT_EQ(deps::b64_decode(rig.secrets.entries.at("pair.tls.key.v1")), id.key_der);
}

TEST(PairTls, CalendarRules) {
    EXPECT_EQ(tls::issue::ymd(1'709'208'000'000, 10),
              (tls::issue::Date{2034, 2, 28})); // 2024-02-29
    EXPECT_EQ(tls::issue::ymd(1'711'800'000'000 - 86'400'000, 0), (tls::issue::Date{2024, 3, 28}));
    EXPECT_EQ(tls::issue::ymd(-1, 0), (tls::issue::Date{1969, 12, 28}));
}

TEST(PairTls, SerialIsPositive) {
    pair_support::TestClock clock;
    pair_support::TestEntropy entropy;
    auto key = tls::KeyPair::generate();
    ASSERT_TRUE(key);
    for (int i = 0; i < 8; ++i) {
        entropy.queued.assign(16, 0xFF);
        auto der = tls::issue::issue(*key, clock, entropy);
        ASSERT_TRUE(der);
        Cert cert(*der);
        const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.x);
        BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
        EXPECT_FALSE(BN_is_negative(bn));
        EXPECT_EQ(BN_num_bytes(bn), 16);
        unsigned char top[16];
        BN_bn2bin(bn, top);
        EXPECT_EQ(top[0], 0x7F);
        BN_free(bn);
    }
}

std::string pkcs8_b64_of(EVP_PKEY* key) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return deps::b64_encode(der);
}

TEST(PairTls, UnusableStoredKeysAreReplacedAndRevokeDevices) {
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    EVP_PKEY* p384 = EVP_EC_gen("P-384");
    const std::string stored[] = {"not base64!",
                                  deps::b64_encode(std::array<std::uint8_t, 3>{1, 2, 3}),
                                  pkcs8_b64_of(ed), pkcs8_b64_of(p384)};
    EVP_PKEY_free(ed);
    EVP_PKEY_free(p384);
    for (const auto& value : stored) {
        pair_support::Rig rig;
        const auto first = rig.id().fingerprint;
        rig.identity.reset();
        rig.pair_phone();
        rig.secrets.entries["pair.tls.key.v1"] = value;
        auto fresh =
            tls::TlsIdentity::load_or_create(rig.folder, rig.secrets, *rig.clock, *rig.entropy);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(fresh->fresh);
        EXPECT_NE(fresh->identity.fingerprint, first);
        // Through the service a new key revokes every active device with "cert".
        rig.secrets.entries["pair.tls.key.v1"] = value;
        auto loaded = rig.service->load_identity(rig.secrets);
        ASSERT_TRUE(loaded);
        const auto devices = rig.service->devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].revoke_reason, table::RevokeReason::Cert);
    }
}

TEST(PairTls, ALoadRemovesWhatAWriteOfTheCertificateThatDiedLeft) {
    pair_support::Rig rig;
    const auto fp = rig.id().fingerprint;
    const fs::path cert = rig.folder / "cert.der";
    const fs::path fixed = quarn_storage::atomic::tmp_sibling(cert, false);
    const fs::path unique = quarn_storage::atomic::tmp_sibling(cert, true);
    quarn_test::write_file(fixed, "torn");
    quarn_test::write_file(unique, "torn");
    auto again =
        tls::TlsIdentity::load_or_create(rig.folder, rig.secrets, *rig.clock, *rig.entropy);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->identity.fingerprint, fp);
    EXPECT_FALSE(fs::exists(fixed));
    EXPECT_FALSE(fs::exists(unique));
}

TEST(PairTls, StoredKeyWithSurroundingWhiteSpaceIsKept) {
    pair_support::Rig rig;
    const auto fp = rig.id().fingerprint;
    rig.secrets.entries["pair.tls.key.v1"] = "  " + rig.secrets.entries["pair.tls.key.v1"] + "\n";
    auto again =
        tls::TlsIdentity::load_or_create(rig.folder, rig.secrets, *rig.clock, *rig.entropy);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(again->identity.fingerprint, fp);
}

TEST(PairTls, CertificateRepairsKeepTheFingerprintAndTheDevices) {
    const auto& pki = quarn_storage::testing::net::test_pki();
    // A certificate of another key, in DER.
    BIO* bio =
        BIO_new_mem_buf(pki.server_cert_pem.data(), static_cast<int>(pki.server_cert_pem.size()));
    X509* other = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string other_der(static_cast<std::size_t>(i2d_X509(other, nullptr)), '\0');
    auto* p = reinterpret_cast<unsigned char*>(other_der.data());
    i2d_X509(other, &p);
    X509_free(other);

    struct Case {
        const char* what;
        std::function<void(pair_support::Rig&)> damage;
    };
    const Case cases[] = {
        {"missing", [](auto& rig) { fs::remove(rig.folder / "cert.der"); }},
        {"garbage", [](auto& rig) { quarn_test::write_file(rig.folder / "cert.der", "garbage"); }},
        {"another key",
         [&](auto& rig) { quarn_test::write_file(rig.folder / "cert.der", other_der); }},
        {"expired", [](auto& rig) { rig.clock->unix_ms += 11LL * 365 * 86'400'000; }},
        {"the key's bytes inside junk",
         [](auto& rig) {
             auto key = tls::KeyPair::from_pkcs8(rig.identity->key_der);
             const auto spki = key->spki_der();
             quarn_test::write_file(rig.folder / "cert.der",
                                    "junk" + std::string(spki.begin(), spki.end()) + "junk");
         }},
    };
    for (const auto& c : cases) {
        pair_support::Rig rig;
        const auto fp = rig.id().fingerprint;
        rig.pair_phone();
        const auto before = file_bytes(rig.folder / "cert.der");
        c.damage(rig);
        auto loaded = rig.service->load_identity(rig.secrets);
        ASSERT_TRUE(loaded) << c.what;
        EXPECT_EQ(loaded->fingerprint, fp) << c.what;
        const auto now = file_bytes(rig.folder / "cert.der");
        EXPECT_EQ(now, loaded->cert_der) << c.what;
        EXPECT_NE(now, before) << c.what;
        auto key = tls::KeyPair::from_pkcs8(loaded->key_der);
        EXPECT_TRUE(tls::cert_usable(now, *key, rig.clock->now_unix_ms())) << c.what;
        EXPECT_TRUE(rig.service->device_active(rig.service->devices().at(0).device_id)) << c.what;
    }
}

TEST(PairTls, UsableCertificateIsReusedUnchanged) {
    pair_support::Rig rig;
    const auto first = rig.id();
    auto again =
        tls::TlsIdentity::load_or_create(rig.folder, rig.secrets, *rig.clock, *rig.entropy);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->fresh);
    EXPECT_EQ(again->identity.cert_der, first.cert_der);
    EXPECT_EQ(again->identity.fingerprint, first.fingerprint);
}

TEST(PairTls, SecretStoreFailureIsReportedAndNothingIsWritten) {
    pair_support::Rig rig;
    rig.secrets.failure = "secret storage is locked";
    auto loaded = rig.service->load_identity(rig.secrets);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(),
              "pairing is unavailable: the secret store cannot be used (secret storage is locked)");
    EXPECT_FALSE(fs::exists(rig.folder / "cert.der"));
}

} // namespace
} // namespace tls_test
