// The signed catalog client against a real HTTPS stub server, with a catalog signed at test time.
#include "quarn_trust/catalog/client.hpp"

#include "quarn_trust/catalog/verify.hpp"
#include "quarn_trust/fetch/http.hpp"
#include "quarn_trust/keys.hpp"
#include "quarn_trust/log.hpp"

#include "net/test_client.hpp"
#include "quarn_test/ed25519.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

namespace catalog_client_test {

namespace {

using namespace std::chrono_literals;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_https_client;
using quarn_storage::testing::net::test_tls;
using quarn_test::LogCapture;
using quarn_test::read_file;
using quarn_test::run_awaitable;
using quarn_test::TempDir;
using quarn_test::TestSigner;
using quarn_test::write_file;
using quarn_trust::catalog::cache::CatalogCache;
using quarn_trust::catalog::cache::CatalogKind;
using quarn_trust::catalog::client::Catalog;
using quarn_trust::catalog::client::CatalogError;
using quarn_trust::catalog::client::core_spec;
using quarn_trust::catalog::client::load_signed;
using quarn_trust::catalog::client::SignedCatalogSpec;
using quarn_trust::catalog::verify::verify_catalog_signature;
using quarn_trust::fetch::http::HttpFetcher;

const std::string kCatalog = R"({"schemaVersion":1,"generatedAt":"2025-01-01T00:00:00Z","plugins":[
{"manifest":{"id":"vx.quarn.skin.night","name":"Night","version":"1.0.0","kind":"skin",
"hostMinVersion":"0.1.0","capabilities":[],"assets":[],"license":"MIT","author":{"name":"A"}}}]})";

// Serves whatever the test puts in `files` under their paths; other paths 404.
class CatalogService {
public:
    CatalogService()
        : server_(
              [this](const StubRequest& r) {
                  std::lock_guard lock(mutex_);
                  ++requests_;
                  StubReply reply;
                  auto it = files_.find(r.path);
                  if (it == files_.end()) {
                      reply.status = 404;
                      return reply;
                  }
                  reply.body = it->second;
                  return reply;
              },
              test_tls()) {}

    void put(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(body);
    }
    void erase(const std::string& path) {
        std::lock_guard lock(mutex_);
        files_.erase(path);
    }
    std::string base() const { return server_.base_url() + "/v2"; }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    int requests_ = 0;
    StubServer server_;
};

class SignedCatalogTest : public ::testing::Test {
protected:
    SignedCatalogTest() : cache_(dir_ / "cache"), fetcher_(test_https_client()) {}

    SignedCatalogSpec spec(std::string base) const {
        SignedCatalogSpec s = core_spec(std::move(base));
        s.key = signer_.pem();
        return s;
    }
    std::expected<Catalog, CatalogError> load(std::string base) {
        return run_awaitable(load_signed(fetcher_, cache_, spec(std::move(base))));
    }
    std::string offline_base() const {
        return "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/v2";
    }
    void publish(const std::string& document, const std::string& signature) {
        service_.put("/v2/catalog.json", document);
        service_.put("/v2/catalog.json.sig", signature);
    }

    TestSigner signer_;
    TempDir dir_;
    CatalogCache cache_;
    HttpFetcher fetcher_;
    CatalogService service_;
    LogCapture log_;
    quarn_log::ScopedSink scoped_{log_.sink()};
};

TEST_F(SignedCatalogTest, VerifiedCatalogIsReturnedAndCachedExactly) {
    // URL-safe base64 without padding, wrapped over lines with blanks around.
    std::string sig = quarn_trust::b64::encode_standard(signer_.sign(kCatalog));
    for (auto& c : sig) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (sig.back() == '=')
        sig.pop_back();
    const std::string wrapped = "  " + sig.substr(0, 40) + "\n" + sig.substr(40) + " \n";
    publish(kCatalog, wrapped);

    auto catalog = load(service_.base());
    ASSERT_OK(catalog);
    ASSERT_EQ(catalog->plugins.size(), 1u);
    EXPECT_EQ(catalog->plugins[0].manifest.id, "vx.quarn.skin.night");
    EXPECT_EQ(read_file(cache_.json_path(CatalogKind::V2)), kCatalog);
    EXPECT_EQ(read_file(cache_.sig_path(CatalogKind::V2)), wrapped);
    EXPECT_EQ(cache_.json_path(CatalogKind::V2).filename(), "catalog-v2.json");
    EXPECT_EQ(cache_.sig_path(CatalogKind::V1).filename(), "catalog-v1.json.sig");
    auto loaded = log_.with_message("catalog loaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(loaded[0], "base"), service_.base());
}

TEST_F(SignedCatalogTest, BadSignaturesFailWithoutTouchingTheCache) {
    publish(kCatalog, signer_.sign_base64(kCatalog));
    ASSERT_TRUE(load(service_.base()));
    const std::string cached = read_file(cache_.json_path(CatalogKind::V2));

    std::string tampered = kCatalog;
    tampered[tampered.find("Night")] = 'm'; // one byte inside a JSON string
    const std::string full = signer_.sign(kCatalog);
    TestSigner stranger;
    const std::pair<std::string, std::string> cases[] = {
        {tampered, signer_.sign_base64(kCatalog)},
        {kCatalog, quarn_trust::b64::encode_standard(full.substr(0, 63))},
        {kCatalog, quarn_trust::b64::encode_standard(full + "x")},
        {kCatalog, stranger.sign_base64(kCatalog)},
        {kCatalog, ""},
    };
    for (const auto& [document, signature] : cases) {
        publish(document, signature);
        auto r = load(service_.base());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().form(), CatalogError::Form::Signature);
        EXPECT_EQ(r.error().display(), "catalog signature verification failed");
        EXPECT_EQ(read_file(cache_.json_path(CatalogKind::V2)), cached);
    }
    auto failures = log_.with_message("catalog signature verification failed");
    ASSERT_EQ(failures.size(), std::size(cases));
    EXPECT_EQ(quarn_test::field_text(failures[0], "origin"), service_.base());
    EXPECT_EQ(quarn_test::field_text(failures[0], "level"), "error");
}

TEST_F(SignedCatalogTest, SignedButUnusableDocuments) {
    const std::string not_json = "{\"schemaVersion\":1,";
    publish(not_json, signer_.sign_base64(not_json));
    auto r = load(service_.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "catalog is not valid JSON");

    const std::string invalid = R"({"schemaVersion":2,"plugins":{}})";
    publish(invalid, signer_.sign_base64(invalid));
    r = load(service_.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "catalog failed validation: catalog.schemaVersion: expected 1; "
              "catalog.generatedAt: expected an ISO string; catalog.plugins: expected an array");
    EXPECT_FALSE(std::filesystem::exists(cache_.json_path(CatalogKind::V2)));

    // A repeated name reads with its later value, as the catalog's value reader expects.
    const std::string repeated =
        R"({"schemaVersion":5,"schemaVersion":1,"generatedAt":"x","plugins":[]})";
    publish(repeated, signer_.sign_base64(repeated));
    EXPECT_TRUE(load(service_.base()));
}

TEST_F(SignedCatalogTest, NetworkFailureFallsBackToAVerifiedCache) {
    // No cache yet: the fetch failure is the answer.
    const std::string offline = offline_base();
    auto r = load(offline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().form(), CatalogError::Form::Fetch);
    EXPECT_TRUE(r.error().display().starts_with("catalog fetch failed: ")) << r.error().display();

    publish(kCatalog, signer_.sign_base64(kCatalog));
    ASSERT_TRUE(load(service_.base()));

    auto cached = load(offline);
    ASSERT_OK(cached);
    EXPECT_EQ(cached->plugins.size(), 1u);
    ASSERT_EQ(log_.count("catalog served from cache (network unavailable)"), 1u);
    EXPECT_EQ(quarn_test::field_text(
                  log_.with_message("catalog served from cache (network unavailable)")[0], "level"),
              "warn");

    // Only the signature is missing on the server: that is a network failure too.
    service_.erase("/v2/catalog.json.sig");
    EXPECT_TRUE(load(service_.base()));
    EXPECT_EQ(log_.count("catalog served from cache (network unavailable)"), 2u);

    // A cached pair that no longer verifies is ignored in favour of the fetch failure.
    write_file(cache_.sig_path(CatalogKind::V2), signer_.sign_base64("something else"));
    r = load(service_.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "catalog fetch failed: 404 Not Found for " + service_.base() + "/catalog.json.sig");
}

TEST_F(SignedCatalogTest, AServiceThatTricklesIsCutOffAtTheDeadlineAndTheCacheServed) {
    publish(kCatalog, signer_.sign_base64(kCatalog));
    ASSERT_TRUE(load(service_.base()));

    // A valid head, then the catalog a byte every 50 ms: never idle for long, never done.
    StubServer trickling(
        [](const StubRequest&) {
            StubReply r;
            r.body = kCatalog;
            r.piece = 1;
            r.gap = 50ms;
            return r;
        },
        test_tls());
    // The catalog fetcher's own limits at a quicker scale.
    HttpFetcher quick(test_https_client(), 5s, 400ms);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_awaitable(load_signed(quick, cache_, spec(trickling.base_url() + "/v2")));
    ASSERT_OK(r);
    EXPECT_EQ(r->plugins.size(), 1u);
    EXPECT_EQ(log_.count("catalog served from cache (network unavailable)"), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    auto failed = log_.with_message("catalog fetch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(failed[0], "error"), "timed out");
}

TEST_F(SignedCatalogTest, AFetchFailureIsLoggedWithTheAddressItTried) {
    const std::string offline = offline_base();
    auto r = load(offline);
    ASSERT_FALSE(r);
    auto failed = log_.with_message("catalog fetch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(failed[0], "level"), "warn");
    EXPECT_EQ(quarn_test::field_text(failed[0], "base"), offline);
    // The logged error is the one the caller gets, without the label in front.
    EXPECT_EQ("catalog fetch failed: " + quarn_test::field_text(failed[0], "error"),
              r.error().display());

    // Also when a verified cache is served in its place.
    publish(kCatalog, signer_.sign_base64(kCatalog));
    ASSERT_TRUE(load(service_.base()));
    EXPECT_EQ(log_.count("catalog fetch failed"), 1u) << "a fetch that worked logs no failure";
    ASSERT_TRUE(load(offline));
    failed = log_.with_message("catalog fetch failed");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(quarn_test::field_text(failed[1], "base"), offline);
}

TEST_F(SignedCatalogTest, AnUnwritableCacheFailsTheLoadAndDropsTheCatalog) {
    write_file(dir_ / "cache", "a file where the folder should be");
    publish(kCatalog, signer_.sign_base64(kCatalog));
    auto r = load(service_.base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().form(), CatalogError::Form::CacheWrite);
    EXPECT_EQ(r.error().display(), "catalog cache write failed: " +
                                       std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(log_.count("catalog loaded"), 0u);
    EXPECT_EQ(read_file(dir_ / "cache"), "a file where the folder should be");
}

TEST_F(SignedCatalogTest, ACacheOverTheCatalogLimitIsTreatedAsAbsent) {
    using quarn_trust::catalog::cache::kMaxDocumentBytes;
    using quarn_trust::catalog::cache::kMaxSignatureBytes;
    // Valid JSON, validly signed, one byte over the limit: only its size is wrong.
    const std::string oversized =
        kCatalog + std::string(kMaxDocumentBytes + 1 - kCatalog.size(), ' ');
    const std::string_view at_limit = std::string_view(oversized).substr(0, kMaxDocumentBytes);
    const auto json = cache_.json_path(CatalogKind::V2);
    const auto sig = cache_.sig_path(CatalogKind::V2);

    // Planted by someone else: never served.
    write_file(json, oversized);
    write_file(sig, signer_.sign_base64(oversized));
    auto r = load(offline_base());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().form(), CatalogError::Form::Fetch) << r.error().display();

    // A signature file over its own limit, beside a document within it, reads as absent too.
    std::filesystem::resize_file(json, kMaxDocumentBytes);
    const std::string signature = signer_.sign_base64(at_limit);
    write_file(sig, signature + std::string(kMaxSignatureBytes + 1 - signature.size(), '\n'));
    EXPECT_FALSE(load(offline_base()));
    EXPECT_EQ(log_.count("catalog served from cache (network unavailable)"), 0u);

    // At both limits the pair is served.
    write_file(sig, signature + std::string(kMaxSignatureBytes - signature.size(), '\n'));
    auto cached = load(offline_base());
    ASSERT_TRUE(cached) << cached.error().display();
    EXPECT_EQ(cached->plugins.size(), 1u);
    EXPECT_EQ(log_.count("catalog served from cache (network unavailable)"), 1u);

    // A fetched catalog over the limit is refused while it arrives, so the load fails as a fetch
    // and the cached pair, within the limits, is served and stays as it was.
    publish(oversized, signer_.sign_base64(oversized));
    auto fetched = load(service_.base());
    ASSERT_OK(fetched);
    auto failed = log_.with_message("catalog fetch failed");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(quarn_test::field_text(failed.back(), "error"), "response too large");
    EXPECT_EQ(log_.count("catalog loaded"), 0u);
    EXPECT_EQ(std::filesystem::file_size(json), kMaxDocumentBytes) << "the cache is unchanged";
}

// A service that answers with bodies without end: the signature and the catalog are each cut off
// at their own cap, and a signature that cannot be one ends the load before the catalog is
// asked for at all.
TEST_F(SignedCatalogTest, EndlessBodiesAreCutOffAtTheirCapsAndABadSignatureFetchesNoCatalog) {
    const std::string chunk = std::string("4000\r\n") + std::string(0x4000, ' ') + "\r\n";
    std::mutex mutex;
    std::vector<std::string> asked;
    std::string signature = signer_.sign_base64(kCatalog);
    StubServer endless(
        [&](const StubRequest& r) {
            std::lock_guard lock(mutex);
            asked.push_back(r.path);
            StubReply reply;
            if (r.path.ends_with(".sig") && !signature.empty()) {
                reply.body = signature;
                return reply;
            }
            reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
            reply.raw_repeat = chunk;
            return reply;
        },
        test_tls());
    const auto paths = [&] {
        std::lock_guard lock(mutex);
        return asked;
    };

    auto r = run_awaitable(load_signed(fetcher_, cache_, spec(endless.base_url() + "/v2")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "catalog fetch failed: response too large");
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v2/catalog.json.sig", "/v2/catalog.json"}));

    // An endless signature is cut off at its own cap; the catalog is never asked for.
    {
        std::lock_guard lock(mutex);
        signature.clear();
        asked.clear();
    }
    r = run_awaitable(load_signed(fetcher_, cache_, spec(endless.base_url() + "/v2")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "catalog fetch failed: response too large");
    EXPECT_EQ(paths(), std::vector<std::string>{"/v2/catalog.json.sig"});

    // So is a signature that decodes to anything but 64 bytes.
    for (const std::string& bad :
         {std::string("not a signature"), quarn_trust::b64::encode_standard(std::string(63, 's')),
          quarn_trust::b64::encode_standard(std::string(65, 's'))}) {
        {
            std::lock_guard lock(mutex);
            signature = bad;
            asked.clear();
        }
        r = run_awaitable(load_signed(fetcher_, cache_, spec(endless.base_url() + "/v2")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().form(), CatalogError::Form::Signature);
        EXPECT_EQ(paths(), std::vector<std::string>{"/v2/catalog.json.sig"}) << bad;
    }
}

// Two loads of one catalog at the same time fetch it once and both get it; a load after they
// are done fetches again.
TEST_F(SignedCatalogTest, LoadsAtTheSameTimeShareOneFetch) {
    publish(kCatalog, signer_.sign_base64(kCatalog));
    HttpFetcher other(test_https_client());
    using Loaded = std::expected<Catalog, CatalogError>;
    auto both = [&]() -> boost::asio::awaitable<std::pair<Loaded, Loaded>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto [a, b] = co_await (load_signed(fetcher_, cache_, spec(service_.base())) &&
                                load_signed(other, cache_, spec(service_.base())));
        co_return std::pair<Loaded, Loaded>{std::move(a), std::move(b)};
    };
    auto [first, second] = run_awaitable(both());
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_EQ(first->plugins.size(), 1u);
    EXPECT_EQ(second->plugins.size(), 1u);
    EXPECT_EQ(service_.requests(), 2) << "one signature and one catalog";
    EXPECT_EQ(log_.count("catalog loaded"), 1u);

    EXPECT_TRUE(load(service_.base()));
    EXPECT_EQ(service_.requests(), 4);
}

TEST_F(SignedCatalogTest, WithoutAKeyOfItsOwnTheBuiltInKeyIsUsed) {
    publish(kCatalog, signer_.sign_base64(kCatalog));
    SignedCatalogSpec s = core_spec(service_.base());
    ASSERT_FALSE(s.key);
    EXPECT_EQ(s.label, "catalog");
    EXPECT_EQ(s.kind, CatalogKind::V2);
    EXPECT_TRUE(s.headers.empty());
    auto r = run_awaitable(load_signed(fetcher_, cache_, s));
    // The test's throwaway key is not the built-in one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().form(), CatalogError::Form::Signature);
    EXPECT_TRUE(verify_catalog_signature(kCatalog, signer_.sign_base64(kCatalog), signer_.pem()));
    EXPECT_FALSE(verify_catalog_signature(kCatalog, signer_.sign_base64(kCatalog), "not a key"));
}

TEST(CatalogCache, LocationFromTheEnvironment) {
    auto env = [](std::map<std::string, std::string, std::less<>> vars) {
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(CatalogCache::from_env("/data", env({})).dir(), "/data/cache");
    EXPECT_EQ(CatalogCache::from_env("/data", env({{"QUARN_CATALOG_CACHE_DIR", ""}})).dir(),
              "/data/cache");
    EXPECT_EQ(CatalogCache::from_env("/data", env({{"QUARN_CATALOG_CACHE_DIR", "/c"}})).dir(),
              "/c");

    TempDir dir;
    CatalogCache cache(dir / "deep" / "cache");
    EXPECT_FALSE(cache.read(CatalogKind::V1));
    ASSERT_TRUE(cache.write(CatalogKind::V1, "doc", "sig\xFF"));
    auto pair = cache.read(CatalogKind::V1);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->document, "doc");
    EXPECT_EQ(pair->signature, "sig\xEF\xBF\xBD");
    EXPECT_FALSE(cache.read(CatalogKind::V2));
    std::filesystem::remove(cache.sig_path(CatalogKind::V1));
    EXPECT_FALSE(cache.read(CatalogKind::V1));

    // A folder in the document's place is no cache (reading it must not throw).
    std::filesystem::create_directories(cache.json_path(CatalogKind::V2));
    write_file(cache.sig_path(CatalogKind::V2), "sig");
    EXPECT_FALSE(cache.read(CatalogKind::V2));
    std::filesystem::remove(cache.json_path(CatalogKind::V2));

    // Nothing over the limits is written.
    const std::string big(quarn_trust::catalog::cache::kMaxDocumentBytes + 1, ' ');
    auto refused = cache.write(CatalogKind::V2, big, "sig");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::file_too_large);
    EXPECT_FALSE(std::filesystem::exists(cache.json_path(CatalogKind::V2)));
}

TEST_F(SignedCatalogTest, ABuildWithoutACatalogKeyFetchesNothingAndSaysSo) {
    if (quarn_trust::keys::parse_ed25519_public_key_pem(
            quarn_trust::keys::builtin_catalog_key_pem()))
        GTEST_SKIP() << "this build carries a catalog key";
    publish(kCatalog, signer_.sign_base64(kCatalog));
    SignedCatalogSpec s = core_spec(service_.base());
    auto none = quarn_trust::catalog::client::unconfigured(s);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->form(), CatalogError::Form::NotConfigured);
    EXPECT_EQ(none->display(), "No plug-in catalog is configured for this build.");
    auto logged = log_.with_message("catalog is not configured for this build");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(logged[0], "level"), "warn");
    EXPECT_EQ(quarn_test::field_text(logged[0], "base"), service_.base());
    EXPECT_EQ(quarn_test::field_text(logged[0], "missing"), "catalog key");

    // The Core's load gives that text and asks the service for nothing.
    quarn_storage::endpoints::Endpoints endpoints(
        [base = service_.base()](std::string_view name) -> std::optional<std::string> {
            if (name == "QUARN_CATALOG_BASE") return base;
            return std::nullopt;
        },
        quarn_storage::endpoints::BuildKind::Unofficial);
    auto r =
        run_awaitable(quarn_trust::catalog::client::load_core_catalog(dir_.path(), endpoints, {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No plug-in catalog is configured for this build.");
    EXPECT_EQ(service_.requests(), 0);

    // With a key of its own the same catalog loads.
    quarn_trust::catalog::CatalogTrust trust;
    trust.key = signer_.pem();
    trust.ca_pem = quarn_storage::testing::net::test_pki().ca_cert_pem;
    EXPECT_TRUE(run_awaitable(
        quarn_trust::catalog::client::load_core_catalog(dir_.path(), endpoints, std::move(trust))));
    EXPECT_EQ(service_.requests(), 2);
}

TEST_F(SignedCatalogTest, AnAddressOnAReservedNameIsNoCatalog) {
    for (const char* base :
         {"https://api.quarn.example/v2", "https://example/v2", "HTTPS://Catalog.INVALID./v2",
          "https://user@cdn.example:8443/v2?x=1", "api.quarn.example/v2"}) {
        SignedCatalogSpec s = spec(base);
        auto none = quarn_trust::catalog::client::unconfigured(s);
        ASSERT_TRUE(none) << base;
        EXPECT_EQ(none->display(), "No plug-in catalog is configured for this build.");
    }
    auto logged = log_.with_message("catalog is not configured for this build");
    ASSERT_EQ(logged.size(), 5u);
    EXPECT_EQ(quarn_test::field_text(logged[0], "base"), "https://api.quarn.example/v2");
    EXPECT_EQ(quarn_test::field_text(logged[0], "missing"), "catalog address");
    // The service's address is held here: a temporary in the list ends before the loop runs.
    const std::string served = service_.base();
    for (const char* base :
         {"https://example.com/v2", "https://notexample/v2", "https://127.0.0.1:4443/v2",
          "https://invalid.example.org/v2", "https://[::1]:4443/v2", served.c_str()})
        EXPECT_FALSE(quarn_trust::catalog::client::unconfigured(spec(base))) << base;
}

TEST(CatalogError, DisplayTexts) {
    EXPECT_EQ(CatalogError::validation("index", {"a: x", "b: y"}).display(),
              "index failed validation: a: x; b: y");
    EXPECT_EQ(CatalogError::cache_write("index", "disk full").display(),
              "index cache write failed: disk full");
    EXPECT_EQ(CatalogError::fetch("index", "timed out").display(), "index fetch failed: timed out");
    EXPECT_EQ(CatalogError::json("index").display(), "index is not valid JSON");
}

} // namespace

namespace {

TEST(CoreCatalog, LoadsFromTheConfiguredBaseAndReportsFetchFailures) {
    TempDir dir;
    const std::string base =
        "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/v2";
    quarn_storage::endpoints::Endpoints endpoints(
        [base](std::string_view name) -> std::optional<std::string> {
            if (name == "QUARN_CATALOG_BASE") return base;
            return std::nullopt;
        },
        quarn_storage::endpoints::BuildKind::Unofficial);
    EXPECT_EQ(endpoints.catalog_base(true), base);
    // A build with a catalog key: the load reaches for the address.
    quarn_trust::catalog::CatalogTrust trust;
    trust.key = TestSigner().pem();
    auto r = run_awaitable(
        quarn_trust::catalog::client::load_core_catalog(dir.path(), endpoints, std::move(trust)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("catalog fetch failed: ")) << r.error();
}

} // namespace

} // namespace catalog_client_test
