// The trust fetcher against a real HTTPS stub server on 127.0.0.1.
#include "quarn_trust/fetch/http.hpp"

#include "net/test_client.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fetch_test {

namespace {

using namespace std::chrono_literals;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_https_client;
using quarn_storage::testing::net::test_tls;
using quarn_test::run_awaitable;
using quarn_trust::fetch::FetchError;
using quarn_trust::fetch::FetchResult;
using quarn_trust::fetch::Headers;
using quarn_trust::fetch::Kind;
using quarn_trust::fetch::http::HttpFetcher;

StubReply reply(unsigned status, std::string body) {
    StubReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

FetchResult<std::string> bytes(HttpFetcher& f, std::string url, Headers h = {},
                               Kind kind = Kind::Catalog) {
    return run_awaitable(f.fetch_bytes(std::move(url), std::move(h), kind));
}
FetchResult<std::string> text(HttpFetcher& f, std::string url, Headers h = {},
                              Kind kind = Kind::Catalog) {
    return run_awaitable(f.fetch_text(std::move(url), std::move(h), kind));
}

// The body of a streamed fetch, as its pieces arrived.
FetchResult<std::string> streamed(HttpFetcher& f, std::string url, Kind kind,
                                  quarn_trust::fetch::Fetcher::Received received = {}) {
    std::string body;
    auto count = run_awaitable(f.fetch_streamed(
        std::move(url), {}, kind,
        [&](std::string_view piece) -> std::expected<void, std::string> {
            body += piece;
            return {};
        },
        std::move(received)));
    if (!count) return std::unexpected(count.error());
    EXPECT_EQ(*count, body.size());
    return body;
}

TEST(TrustFetcher, BodiesAsBytesAndAsText) {
    const std::string bom_body = "\xEF\xBB\xBFhello \xFF world";
    StubServer server(
        [&](const StubRequest& r) {
            if (r.path == "/bom") return reply(200, bom_body);
            return reply(200, "plain");
        },
        test_tls());
    HttpFetcher fetcher(test_https_client());

    auto raw = bytes(fetcher, server.base_url() + "/bom");
    ASSERT_OK(raw);
    EXPECT_EQ(*raw, bom_body);
    auto decoded = text(fetcher, server.base_url() + "/bom");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, "hello \xEF\xBF\xBD world");

    // Caller headers go out in order; the policy adds none of its own.
    auto plain =
        text(fetcher, server.base_url() + "/h", {{"cache-control", "no-cache"}, {"x-two", "2"}});
    ASSERT_TRUE(plain);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].header("cache-control"), "no-cache");
    EXPECT_EQ(requests[2].header("x-two"), "2");
}

TEST(TrustFetcher, StatusAndTransportFailures) {
    StubServer server(
        [](const StubRequest& r) {
            if (r.path == "/missing") return reply(404, "nope");
            if (r.path == "/broken") return reply(500, "");
            if (r.path == "/moved") {
                StubReply m = reply(302, "");
                m.headers = {{"Location", "/target"}};
                return m;
            }
            return reply(200, "target");
        },
        test_tls());
    HttpFetcher fetcher(test_https_client());

    const std::string missing_url = server.base_url() + "/missing";
    auto missing = bytes(fetcher, missing_url);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "404 Not Found for " + missing_url);
    EXPECT_EQ(missing.error().js_string(), "Error: 404 Not Found for " + missing_url);
    EXPECT_EQ(missing.error().status_code(), std::optional<std::uint16_t>(404));

    auto broken = text(fetcher, server.base_url() + "/broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().status_code(), std::optional<std::uint16_t>(500));
    EXPECT_EQ(broken.error().display(),
              "500 Internal Server Error for " + server.base_url() + "/broken");

    // Redirects are refused even when the target would answer.
    auto moved = bytes(fetcher, server.base_url() + "/moved");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), FetchError::message("redirect refused"));
    EXPECT_EQ(moved.error().status_code(), std::nullopt);

    auto refused =
        bytes(fetcher, "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status_code(), std::nullopt);
    EXPECT_FALSE(refused.error().display().empty());
}

TEST(TrustFetcher, StreamedBodiesArriveInPiecesAndTellHowFarTheyHaveCome) {
    const std::string body(64 * 1024, 'z');
    StubServer server(
        [&](const StubRequest& r) {
            if (r.path == "/missing") return reply(404, "nope");
            if (r.path == "/huge") {
                // Declares more than any fetch may hold: refused before the body is read.
                StubReply h = reply(200, "x");
                h.headers = {{"Content-Length", "4294967296"}};
                h.stall_after = 0;
                return h;
            }
            StubReply s = reply(200, body);
            s.piece = 4096;
            if (r.path == "/chunked") s.framing = StubReply::Framing::Chunked;
            return s;
        },
        test_tls());
    HttpFetcher fetcher(test_https_client());
    for (const char* path : {"/sized", "/chunked"}) {
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
        auto got = streamed(fetcher, server.base_url() + path, Kind::Installer,
                            [&](std::uint64_t n, std::optional<std::uint64_t> total) {
                                seen.emplace_back(n, total);
                            });
        ASSERT_OK(got);
        EXPECT_EQ(*got, body) << path;
        ASSERT_FALSE(seen.empty()) << path;
        EXPECT_EQ(seen.back().first, body.size()) << path;
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_GT(seen[i].first, seen[i - 1].first) << path;
        const std::optional<std::uint64_t> declared =
            std::string_view(path) == "/sized" ? std::optional<std::uint64_t>(body.size())
                                               : std::nullopt;
        EXPECT_EQ(seen.back().second, declared) << path;
    }
    auto missing = streamed(fetcher, server.base_url() + "/missing", Kind::Installer);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status_code(), std::optional<std::uint16_t>(404));
    auto huge = streamed(fetcher, server.base_url() + "/huge", Kind::Installer);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), FetchError::message("response too large"));

    // The taker of the pieces can end the fetch with its own reason.
    auto refused = run_awaitable(
        fetcher.fetch_streamed(server.base_url() + "/sized", {}, Kind::Installer,
                               [](std::string_view) -> std::expected<void, std::string> {
                                   return std::unexpected(std::string("disk full"));
                               },
                               {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FetchError::message("disk full"));
}

// Each kind of document has its own cap: a body at the cap arrives whole, one byte more is
// refused, also when the server declares no length and sends the body in chunks.
TEST(TrustFetcher, EachKindHasItsOwnCap) {
    const std::pair<Kind, std::uint64_t> kinds[] = {{Kind::Catalog, 4u << 20},
                                                    {Kind::Signature, 4u << 10},
                                                    {Kind::Feed, 256u << 10},
                                                    {Kind::ReleaseDocument, 64u << 10}};
    for (const auto& [kind, cap] : kinds) {
        EXPECT_EQ(quarn_trust::fetch::max_bytes(kind), cap);
        const auto at_cap = std::make_shared<const std::string>(cap, 'k');
        const auto over = std::make_shared<const std::string>(cap + 1, 'k');
        StubServer server(
            [&](const StubRequest& r) {
                StubReply s;
                s.shared_body = r.path.starts_with("/over") ? over : at_cap;
                s.piece = 16 * 1024;
                if (r.path.ends_with("/chunked")) s.framing = StubReply::Framing::Chunked;
                return s;
            },
            test_tls());
        HttpFetcher fetcher(test_https_client());
        for (const char* path : {"/at/sized", "/at/chunked"}) {
            auto whole = bytes(fetcher, server.base_url() + path, {}, kind);
            ASSERT_OK(whole);
            EXPECT_EQ(whole->size(), cap) << path;
            auto as_text = text(fetcher, server.base_url() + path, {}, kind);
            ASSERT_OK(as_text);
            EXPECT_EQ(as_text->size(), cap) << path;
        }
        for (const char* path : {"/over/sized", "/over/chunked"}) {
            auto refused = bytes(fetcher, server.base_url() + path, {}, kind);
            ASSERT_FALSE(refused) << path;
            EXPECT_EQ(refused.error(), FetchError::message("response too large")) << path;
            auto refused_text = text(fetcher, server.base_url() + path, {}, kind);
            ASSERT_FALSE(refused_text) << path;
            EXPECT_EQ(refused_text.error(), FetchError::message("response too large")) << path;
        }
    }
    EXPECT_EQ(quarn_trust::fetch::max_bytes(Kind::Installer), 1ull << 30);
}

TEST(TrustFetcher, HeadLimitCoversOnlyTheWaitForTheHead) {
    StubServer server(
        [](const StubRequest& r) {
            StubReply s = reply(200, std::string(4000, 'b'));
            if (r.path == "/late-head") s.head_delay = 1500ms;
            if (r.path == "/slow-body") {
                s.piece = 1000;
                s.gap = 150ms; // the body takes longer than the head limit, piece by piece
            }
            return s;
        },
        test_tls());
    HttpFetcher fetcher(test_https_client(), 300ms);
    auto late = bytes(fetcher, server.base_url() + "/late-head");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "timed out");
    auto slow = bytes(fetcher, server.base_url() + "/slow-body");
    ASSERT_OK(slow);
    EXPECT_EQ(slow->size(), 4000u);
}

TEST(TrustFetcher, ABodyThatIsNeverIdleEndsAtTheTotalLimit) {
    // A byte every 50 ms: within the idle limit at every step, never done.
    StubServer server(
        [](const StubRequest&) {
            StubReply r = reply(200, std::string(400, 'c'));
            r.piece = 1;
            r.gap = 50ms;
            return r;
        },
        test_tls());
    HttpFetcher fetcher(test_https_client(), 5s, 300ms);
    const auto started = std::chrono::steady_clock::now();
    auto dripped = bytes(fetcher, server.base_url() + "/catalog.json");
    ASSERT_FALSE(dripped);
    EXPECT_EQ(dripped.error().display(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(TrustFetcher, EndlessChunkExtensionsAreRefusedBySize) {
    StubServer server(
        [](const StubRequest&) {
            StubReply r;
            r.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=";
            r.raw_repeat = std::string(4096, 'e');
            return r;
        },
        test_tls());
    // The limits of time are far away: only the bound on chunk metadata can end this quickly.
    HttpFetcher fetcher(test_https_client(), 20s, 20s);
    const auto started = std::chrono::steady_clock::now();
    auto r = bytes(fetcher, server.base_url() + "/catalog.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "response too large");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(TrustFetcher, PolicyIsTheCatalogPolicy) {
    const auto p = quarn_trust::fetch::http::catalog_policy(Kind::Catalog);
    EXPECT_EQ(p.name, "catalog");
    EXPECT_FALSE(p.follow_redirects);
    EXPECT_TRUE(p.default_headers.empty());
    EXPECT_EQ(p.timeout.kind, quarn_storage::http::HttpTimeout::Kind::Head);
    EXPECT_EQ(p.timeout.duration, std::chrono::milliseconds(15000));
    EXPECT_EQ(p.deadline, std::chrono::milliseconds(45 * 1000));
    EXPECT_EQ(p.max_bytes, std::optional<std::uint64_t>(4u << 20));
    // Only an installer may take the HTTP layer's long deadline.
    const auto installer = quarn_trust::fetch::http::catalog_policy(Kind::Installer);
    EXPECT_EQ(installer.deadline, quarn_storage::http::kDefaultDeadline);
    EXPECT_EQ(installer.max_bytes, std::optional<std::uint64_t>(1ull << 30));
}

} // namespace

} // namespace fetch_test
