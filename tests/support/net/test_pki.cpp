#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quarn_storage::testing::net {
namespace {

struct Freer {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name,
                "DNS:localhost,DNS:example.test,IP:127.0.0.1");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
    return cert;
}

template <class Write> std::string pem(Write write) {
    std::unique_ptr<BIO, Freer> bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr && write(bio.get()), "PEM");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

TestPki make() {
    TestPki out;
    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Quarn Test Root", nullptr, ca_key.get(), 1, true);
    Key server_key = new_key();
    Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
    Key other_key = new_key();
    Cert other = make_cert(other_key.get(), "Unrelated Root", nullptr, other_key.get(), 3, true);
    out.ca_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()) == 1; });
    out.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1; });
    out.server_key_pem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr,
                                        nullptr) == 1;
    });
    out.other_ca_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, other.get()) == 1; });
    return out;
}

} // namespace

const TestPki& test_pki() {
    static const TestPki pki = make();
    return pki;
}

} // namespace quarn_storage::testing::net
