#include "quarn_trust/release_signature.hpp"

#include "quarn_trust/fetch/http.hpp"

#include "net/test_client.hpp"
#include "quarn_test/ed25519.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace release_signature_test {

namespace {

using namespace quarn_trust::release_signature;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_https_client;
using quarn_storage::testing::net::test_tls;
using quarn_test::run_awaitable;
using quarn_test::TestSigner;

// A document for `flavor` and `version` whose file and digest match `installer`, signed by
// `signer`.
ReleaseSignature signed_document(const TestSigner& signer, ReleaseFlavor flavor,
                                 const std::string& version, std::string_view installer) {
    ReleaseSignature s{version, installer_file_name(flavor, version),
                       sha512_base64_bytes(installer), ""};
    s.sig = signer.sign_base64(signed_message(flavor, s));
    return s;
}

std::string document_text(const ReleaseSignature& s, std::string_view v = "1") {
    return "{\"v\":" + std::string(v) + ",\"version\":\"" + s.version + "\",\"file\":\"" + s.file +
           "\",\"sha512\":\"" + s.sha512 + "\",\"sig\":\"" + s.sig + "\",\"notes\":[1,2]}";
}

TEST(ReleaseFlavor, FileNamesAddressesAndPrefixes) {
    EXPECT_EQ(installer_file_name(ReleaseFlavor::Shell, "1.4.0"), "Quarn-Setup-1.4.0.exe");
    EXPECT_EQ(installer_file_name(ReleaseFlavor::Wevo, "1.4.0"), "Quarn_1.4.0_x64-setup.exe");
    EXPECT_EQ(document_url(ReleaseFlavor::Shell, "https://r.example/dl", "1.4.0"),
              "https://r.example/dl/Quarn-Setup-1.4.0.exe.sig");
    EXPECT_EQ(document_url(ReleaseFlavor::Wevo, "https://r.example/dl", "1.4.0"),
              "https://r.example/dl/Quarn_1.4.0_x64-setup.exe.release.json");
    const ReleaseSignature s{"1.4.0", "f.exe", "c2hh", "c2ln"};
    EXPECT_EQ(signed_message(ReleaseFlavor::Wevo, s), "quarn-wevo-release/1\n1.4.0\nf.exe\nc2hh\n");
    EXPECT_EQ(signed_message(ReleaseFlavor::Shell, s),
              "quarn-shell-release/1\n1.4.0\nf.exe\nc2hh\n");
    // SHA-512("abc") from FIPS 180-2, in standard base64.
    EXPECT_EQ(
        sha512_base64_bytes("abc"),
        "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
}

TEST(ReleaseDocument, ParsingRules) {
    const ReleaseSignature good{"1.4.0", "Quarn_1.4.0_x64-setup.exe", "c2hhNTEy", "c2ln"};
    EXPECT_EQ(parse_release_signature(document_text(good)), good);
    EXPECT_EQ(parse_release_signature(document_text(good, "1.0")), good);

    struct Case {
        std::string text;
        const char* why;
    } refused[] = {
        {document_text(good, "2"), "v is 2"},
        {document_text(good, "\"1\""), "v is a string"},
        {document_text({"1.4.0", "f", "c2hh", "c2ln-_"}), "URL-safe signature"},
        {document_text({"1.4.0", "f", "c2hh", "c2ln==="}), "three padding characters"},
        {document_text({"1.4.0", "f", "c2h!", "c2ln"}), "digest not base64"},
        {document_text({"", "f", "c2hh", "c2ln"}), "empty version"},
        {document_text({"1.4.0", "", "c2hh", "c2ln"}), "empty file"},
        {R"({"version":"1","file":"f","sha512":"c2hh","sig":"c2ln"})", "no v"},
        {R"({"v":1,"version":"1","file":"f","sha512":"c2hh","sig":5})", "sig not a string"},
        {R"([1])", "not an object"},
        {"{\"v\":1,", "not JSON"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(parse_release_signature(c.text)) << c.why;
}

TEST(ReleaseDocument, InstallerChecksInOrder) {
    TestSigner signer;
    const std::string installer = "MZ installer bytes";
    const std::string digest = sha512_base64_bytes(installer);
    const auto pem = signer.pem();
    const auto doc = signed_document(signer, ReleaseFlavor::Wevo, "1.4.0", installer);

    EXPECT_TRUE(verify_release_signature_for(ReleaseFlavor::Wevo, doc, "1.4.0", digest, pem));
    EXPECT_TRUE(wevo::verify_wevo_download(doc, installer, pem));

    auto error = [&](ReleaseFlavor f, const ReleaseSignature& s, std::string_view version,
                     std::string_view sha, std::optional<std::string_view> key) {
        auto r = verify_release_signature_for(f, s, version, sha, key);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.5.0", digest, pem),
              "release signature is for 1.4.0, not 1.5.0");
    auto wrong_file = doc;
    wrong_file.file = "Quarn-Setup-1.4.0.exe";
    EXPECT_EQ(error(ReleaseFlavor::Wevo, wrong_file, "1.4.0", digest, pem),
              "release signature names Quarn-Setup-1.4.0.exe, not the installer");
    std::string unpadded = digest;
    while (unpadded.back() == '=')
        unpadded.pop_back();
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.4.0", unpadded, pem),
              "installer bytes do not match the signed sha512");
    EXPECT_EQ(wevo::verify_wevo_download(doc, installer + "!", pem).error(),
              "installer bytes do not match the signed sha512");
    // The missing key is reported only once version, file and digest have passed.
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.5.0", digest, std::nullopt),
              "release signature is for 1.4.0, not 1.5.0");
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.4.0", digest, std::nullopt),
              "no Wevo release key is configured");

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), ec.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    const std::string ec_pem(data, static_cast<std::size_t>(length));
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.4.0", digest, ec_pem),
              "release public key is not Ed25519");
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.4.0", digest, "garbage"),
              "release signature check failed: invalid public key: no PUBLIC KEY PEM block");

    TestSigner stranger;
    EXPECT_EQ(error(ReleaseFlavor::Wevo, doc, "1.4.0", digest, stranger.pem()),
              "release signature does not verify");
    // A Wevo signature does not verify as a Shell one: the prefixes differ.
    auto as_shell = doc;
    as_shell.file = installer_file_name(ReleaseFlavor::Shell, "1.4.0");
    EXPECT_EQ(error(ReleaseFlavor::Shell, as_shell, "1.4.0", digest, pem),
              "release signature does not verify");
    const auto shell_doc = signed_document(signer, ReleaseFlavor::Shell, "1.4.0", installer);
    EXPECT_TRUE(
        verify_release_signature_for(ReleaseFlavor::Shell, shell_doc, "1.4.0", digest, pem));
}

TEST(ReleaseDocument, Mentions404AsASeparateToken) {
    struct Case {
        const char* text;
        bool found;
    } cases[] = {
        {"Error: 404 Not Found for https://x/y", true},
        {"404", true},
        {"(404)", true},
        {"/404/", true},
        {"x404", false},
        {"4041", false},
        {"_404", false},
        {"40 4", false},
        {"x404 and then 404.", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mentions_404(c.text), c.found) << c.text;
}

TEST(ReleaseDocument, UrlFileName) {
    EXPECT_EQ(wevo::url_file_name("https://h/download/Quarn_1.4.0_x64-setup.exe?sig=1#frag"),
              "Quarn_1.4.0_x64-setup.exe");
    EXPECT_EQ(wevo::url_file_name("https://h/download/"), "");
    EXPECT_EQ(wevo::url_file_name("plain.exe"), "plain.exe");
    EXPECT_EQ(wevo::url_file_name("https://h/a#b/c"), "a");
}

TEST(ReleaseDocument, FetchDecidesAbsenceFromTheStatusCode) {
    TestSigner signer;
    const auto doc = signed_document(signer, ReleaseFlavor::Wevo, "1.4.0", "bytes");
    StubServer server(
        [&](const StubRequest& r) {
            StubReply reply;
            if (r.path.find("1.4.0") != std::string::npos) {
                reply.body = document_text(doc);
            } else if (r.path.find("2.0.0") != std::string::npos) {
                reply.body = "{\"v\":1}";
            } else if (r.path.find("5.0.0") != std::string::npos) {
                reply.status = 500;
            } else {
                reply.status = 404;
            }
            return reply;
        },
        test_tls());
    quarn_trust::fetch::http::HttpFetcher fetcher(test_https_client());
    auto fetch = [&](std::string base, std::string version) {
        return run_awaitable(fetch_release_document(fetcher, ReleaseFlavor::Wevo, std::move(base),
                                                    std::move(version)));
    };

    auto found = fetch(server.base_url() + "/dl", "1.4.0");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, doc);
    EXPECT_EQ(server.requests().back().header("cache-control"), "no-cache");

    auto absent = fetch(server.base_url() + "/dl", "3.0.0");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    auto malformed = fetch(server.base_url() + "/dl", "2.0.0");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), "release signature is malformed");

    auto failed = fetch(server.base_url() + "/dl", "5.0.0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Error: 500 Internal Server Error for " + server.base_url() +
                                  "/dl/Quarn_5.0.0_x64-setup.exe.release.json");

    // A connection failure whose address happens to hold the token 404 is still a failure, not
    // a missing document.
    auto unreachable =
        fetch("https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/404", "1.4.0");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("Error: ")) << unreachable.error();
}

} // namespace

} // namespace release_signature_test
