#include "quarn_pair/tls.hpp"

#include "quarn_pair/table.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/read_file.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

namespace quarn_pair::tls {

namespace {

EVP_PKEY* pkey(const KeyPair& k) {
    return static_cast<EVP_PKEY*>(k.native());
}

std::string openssl_text() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "the certificate library failed";
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    return buf.data();
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_cert(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size()) {
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

std::string trimmed(std::string_view text) {
    return std::string(quarn_contract::unicode::trim_white_space(text));
}

} // namespace

PairError tls(std::string message) {
    return PairError(PairError::Tls{std::move(message)});
}
PairError secret(std::string message) {
    return PairError(PairError::SecretStore{std::move(message)});
}

std::expected<KeyPair, PairError> KeyPair::generate() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) return std::unexpected(tls(openssl_text()));
    return KeyPair(
        std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }));
}

std::optional<KeyPair> KeyPair::from_pkcs8(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info) {
        ERR_clear_error();
        return std::nullopt;
    }
    EVP_PKEY* k = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!k) {
        ERR_clear_error();
        return std::nullopt;
    }
    KeyPair pair(
        std::shared_ptr<void>(k, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); }));
    std::array<char, 64> group{};
    std::size_t len = 0;
    if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group.data(), group.size(),
                                       &len) != 1 ||
        std::string_view(group.data(), len) != "prime256v1") {
        ERR_clear_error();
        return std::nullopt;
    }
    return pair;
}

std::vector<std::uint8_t> KeyPair::pkcs8_der() const {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pkey(*this));
    std::vector<std::uint8_t> out;
    if (!info) return out;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n));
        unsigned char* p = out.data();
        i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    }
    PKCS8_PRIV_KEY_INFO_free(info);
    return out;
}

std::vector<std::uint8_t> KeyPair::spki_der() const {
    const int n = i2d_PUBKEY(pkey(*this), nullptr);
    std::vector<std::uint8_t> out;
    if (n <= 0) return out;
    out.resize(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_PUBKEY(pkey(*this), &p);
    return out;
}

namespace issue {

Date ymd(std::int64_t unix_ms, int year_offset) {
    std::int64_t secs = unix_ms / 1000;
    if (unix_ms % 1000 < 0) --secs;
    std::int64_t days = secs / 86400;
    if (secs % 86400 < 0) --days;
    auto date = deps::civil_from_days(days);
    if (date.year < -9999 || date.year > 9999) date = {1970, 1, 1};
    return {date.year + year_offset, date.month, std::min(date.day, 28u)};
}

std::expected<std::vector<std::uint8_t>, PairError>
issue(const KeyPair& key, const deps::Clock& clock, const deps::Entropy& entropy) {
    const std::int64_t t = clock.now_unix_ms();
    const Date from = ymd(t - 86'400'000, 0);
    const Date until = ymd(t, 10);
    X509Ptr cert(X509_new());
    if (!cert) return std::unexpected(tls(openssl_text()));
    X509_set_version(cert.get(), X509_VERSION_3);

    std::array<std::uint8_t, 16> serial{};
    entropy.fill(serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    const bool serial_set = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    if (!serial_set) return std::unexpected(tls(openssl_text()));

    auto midnight = [](const Date& d) {
        return static_cast<time_t>(deps::days_from_civil(d.year, d.month, d.day) * 86400);
    };
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), midnight(from)) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), midnight(until)))
        return std::unexpected(tls(openssl_text()));

    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("quarn-pair"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), pkey(key));

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:quarn-pair");
    if (!san) return std::unexpected(tls(openssl_text()));
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);

    if (X509_sign(cert.get(), pkey(key), EVP_sha256()) <= 0)
        return std::unexpected(tls(openssl_text()));
    const int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) return std::unexpected(tls(openssl_text()));
    std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    return der;
}

} // namespace issue

bool cert_usable(std::span<const std::uint8_t> cert_der, const KeyPair& key, std::int64_t unix_ms) {
    X509Ptr cert = parse_cert(cert_der);
    if (!cert) return false;
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    if (!pub || EVP_PKEY_eq(pub, pkey(key)) != 1) {
        ERR_clear_error();
        return false;
    }
    time_t now = static_cast<time_t>(unix_ms / 1000);
    return X509_cmp_time(X509_get0_notAfter(cert.get()), &now) > 0;
}

TlsIdentity TlsIdentity::assemble(std::vector<std::uint8_t> cert_der, const KeyPair& key) {
    TlsIdentity id;
    id.cert_der = std::move(cert_der);
    id.key_der = key.pkcs8_der();
    const auto spki = key.spki_der();
    const auto digest =
        quarn_contract::digest::sha256({reinterpret_cast<const char*>(spki.data()), spki.size()});
    id.fingerprint = deps::b64url_encode(digest);
    return id;
}

std::expected<TlsIdentity, PairError>
TlsIdentity::regenerate(const std::filesystem::path& folder,
                        const quarn_core::ports::SecretStore& secrets, const deps::Clock& clock,
                        const deps::Entropy& entropy) {
    auto key = KeyPair::generate();
    if (!key) return std::unexpected(key.error());
    auto cert = issue::issue(*key, clock, entropy);
    if (!cert) return std::unexpected(cert.error());
    const auto pkcs8 = key->pkcs8_der();
    if (auto stored = secrets.set(kKeyEntry, deps::b64_encode(pkcs8)); !stored)
        return std::unexpected(secret(stored.error()));
    const std::string_view bytes(reinterpret_cast<const char*>(cert->data()), cert->size());
    if (auto written = table::write_atomic(folder / kCertFile, bytes); !written)
        return std::unexpected(PairError(PairError::Io{written.error()}));
    return assemble(std::move(*cert), *key);
}

std::expected<TlsIdentity::Loaded, PairError>
TlsIdentity::load_or_create(const std::filesystem::path& folder,
                            const quarn_core::ports::SecretStore& secrets, const deps::Clock& clock,
                            const deps::Entropy& entropy) {
    // A write of the certificate that died left its temporary beside it (one at a time: the
    // name is fixed).
    quarn_storage::atomic::sweep_temporaries(folder / kCertFile);
    auto stored = secrets.get(kKeyEntry);
    if (!stored) return std::unexpected(secret(stored.error()));
    std::optional<KeyPair> key;
    if (*stored) {
        if (auto der = deps::b64_decode(trimmed(**stored))) key = KeyPair::from_pkcs8(*der);
    }
    if (!key) {
        auto made = regenerate(folder, secrets, clock, entropy);
        if (!made) return std::unexpected(made.error());
        return Loaded{std::move(*made), true};
    }
    // The certificate is parsed, not searched for the key's bytes: one that does not parse,
    // holds another key or has expired is reissued for the same key, so the fingerprint stays.
    auto file = quarn_storage::read_document(folder / kCertFile, 1 << 20);
    if (file) {
        std::vector<std::uint8_t> der(file->begin(), file->end());
        if (cert_usable(der, *key, clock.now_unix_ms()))
            return Loaded{assemble(std::move(der), *key), false};
    }
    auto cert = issue::issue(*key, clock, entropy);
    if (!cert) return std::unexpected(cert.error());
    const std::string_view bytes(reinterpret_cast<const char*>(cert->data()), cert->size());
    if (auto written = table::write_atomic(folder / kCertFile, bytes); !written)
        return std::unexpected(PairError(PairError::Io{written.error()}));
    return Loaded{assemble(std::move(*cert), *key), false};
}

} // namespace quarn_pair::tls
