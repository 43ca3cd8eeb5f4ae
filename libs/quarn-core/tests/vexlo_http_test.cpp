// The sibling listener: the protocol's guard, the verb route with its idempotency rules, the
// Core guard's refusal of sibling tokens, and the sibling stores.
#include "quarn_core/auth.hpp"
#include "quarn_core/server/vexlo_http.hpp"
#include "quarn_core/vexlo/stores.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/loopback.hpp"
#include "quarn_test/temp_dir.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace quarn_core::vexlo::vexlo_http_test {
namespace {

using test::request_text;

struct FakeVerbs : VerbHandler {
    std::atomic<int> calls{0};
    std::vector<registry::CallContext> contexts;
    std::mutex mutex;
    boost::asio::awaitable<VerbOutcome> handle(registry::CallContext context,
                                               CheckedVerb request) override {
        ++calls;
        {
            std::lock_guard lock(mutex);
            contexts.push_back(context);
        }
        const auto* mode = request.body.if_contains("mode");
        const std::string m = mode && mode->is_string() ? std::string(mode->get_string()) : "";
        if (m == "refuse") co_return Refused{"resource_locked", "the track is busy"};
        if (m == "none") co_return NoHandler{};
        co_return Accepted{m == "done" ? "done" : "queued"};
    }
};

// The protocol's route state as a table of pairings and an in-memory memo.
struct FakeRoutes : SiblingRoutes {
    std::map<std::string, PairRow> rows; // by token
    std::atomic<int> whole_bodies{0};    // calls of `other` with a body read whole
    std::map<std::string, std::pair<std::string, quarn_json::Value>> memo; // key -> digest, data
    FakeVerbs verbs_;
    Lookup lookup(std::string_view bearer) const override {
        auto it = rows.find(std::string(bearer));
        if (it == rows.end()) return {};
        return {it->second.revoked ? TokenMatch::Revoked : TokenMatch::Active, it->second};
    }
    MemoAnswer memo_seen(std::string_view ns, std::string_view verb, std::string_view id,
                         std::string_view digest) override {
        auto it = memo.find(std::string(ns) + "|" + std::string(verb) + "|" + std::string(id));
        if (it == memo.end()) return MemoNew{};
        if (it->second.first != digest) return MemoConflict{};
        return MemoReplay{it->second.second};
    }
    void memo_remember(std::string_view ns, std::string_view verb, std::string_view id,
                       std::string_view digest, quarn_json::Value data) override {
        memo[std::string(ns) + "|" + std::string(verb) + "|" + std::string(id)] = {
            std::string(digest), std::move(data)};
    }
    VerbHandler& verbs() override { return verbs_; }
    boost::asio::awaitable<server::Response> other(server::Request request) override {
        if (request.body_status == server::BodyStatus::Complete) ++whole_bodies;
        server::Response r;
        r.status = 200;
        r.body = "protocol:" + request.method + " " + request.path;
        co_return r;
    }
};

PairRow row(std::string caller, std::vector<std::string> scopes, bool revoked = false) {
    PairRow r;
    r.pair_id = "p-" + caller;
    r.caller_id = caller;
    r.caller_name = caller;
    r.scopes = std::move(scopes);
    r.revoked = revoked;
    return r;
}

struct SiblingListener : ::testing::Test {
    test::Runtime rt;
    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
    std::optional<server::RunningCore> running;
    std::uint16_t port = 0;

    void SetUp() override {
        routes->rows["tok-a"] = row("app.a", {"analysis.result"});
        routes->rows["tok-b"] = row("app.b", {"analysis.result", "custom.verb"});
        routes->rows["tok-old"] = row("app.old", {"analysis.result"}, true);
        running.emplace(test::serve_sibling(rt, routes));
        port = running->addr().port();
    }
    void TearDown() override {
        auto r = std::make_shared<server::RunningCore>(std::move(*running));
        EXPECT_TRUE(rt.run([r]() { return r->shutdown(); }));
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    test::HttpReply post(std::string path, std::string body,
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> h{{"host", host()}};
        h.insert(h.end(), extra.begin(), extra.end());
        test::RawClient c(port);
        return c.roundtrip(request_text("POST", path, h, body));
    }
    static std::string verb_body(std::string handoff, int v = 1, std::string mode = "") {
        std::string b = R"({"v":)" + std::to_string(v) + R"(,"handoffId":")" + handoff +
                        R"(","sentAt":"2026-01-01T00:00:00Z")";
        if (!mode.empty()) b += R"(,"mode":")" + mode + "\"";
        return b + "}";
    }
};

constexpr const char* kId1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kId2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(SiblingListener, VerbRouteRefusalTable) {
    const std::string ok_body = verb_body(kId1);
    struct Case {
        std::string what, path, body;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string reply;
    } cases[] = {
        {"browser origin",
         "/v1/vexlo/verb/analysis.result",
         ok_body,
         {{"origin", "wevo://localhost"}, {"authorization", "Bearer tok-a"}},
         403,
         R"({"ok":false,"error":"origin is not allowed","code":"origin_denied"})"},
        {"no token",
         "/v1/vexlo/verb/analysis.result",
         ok_body,
         {},
         401,
         R"({"ok":false,"error":"unauthorized","code":"unauthorized"})"},
        {"unknown token",
         "/v1/vexlo/verb/analysis.result",
         ok_body,
         {{"authorization", "Bearer nope"}},
         401,
         R"({"ok":false,"error":"unauthorized","code":"unauthorized"})"},
        {"revoked pairing",
         "/v1/vexlo/verb/analysis.result",
         ok_body,
         {{"authorization", "Bearer tok-old"}},
         403,
         R"({"ok":false,"error":"this pairing was revoked","code":"device_revoked"})"},
        {"known verb outside the scopes",
         "/v1/vexlo/verb/track.open",
         ok_body,
         {{"authorization", "Bearer tok-a"}},
         403,
         R"({"ok":false,"error":"track.open is not in this pairing's scopes","code":"scope_denied"})"},
        {"other verb outside the scopes",
         "/v1/vexlo/verb/make.tea",
         ok_body,
         {{"authorization", "Bearer tok-a"}},
         404,
         R"({"ok":false,"error":"unknown verb make.tea","code":"not_found"})"},
        {"body not an object",
         "/v1/vexlo/verb/analysis.result",
         "[1]",
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"verb body must be a JSON object","code":"bad_request"})"},
        {"v zero",
         "/v1/vexlo/verb/analysis.result",
         R"({"v":0,"handoffId":")" + std::string(kId1) + R"(","sentAt":"x"})",
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"v must be a positive integer","code":"bad_request"})"},
        {"v as text",
         "/v1/vexlo/verb/analysis.result",
         R"({"v":"1","handoffId":")" + std::string(kId1) + R"(","sentAt":"x"})",
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"v must be a positive integer","code":"bad_request"})"},
        {"upper-case hand-off",
         "/v1/vexlo/verb/analysis.result",
         R"({"v":1,"handoffId":"0F8FAD5B-D9CB-469F-A165-70867728950E","sentAt":"x"})",
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"handoffId must be a lower-case UUIDv4","code":"bad_request"})"},
        {"version 1 uuid",
         "/v1/vexlo/verb/analysis.result",
         R"({"v":1,"handoffId":"0f8fad5b-d9cb-169f-a165-70867728950e","sentAt":"x"})",
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"handoffId must be a lower-case UUIDv4","code":"bad_request"})"},
        {"sentAt missing",
         "/v1/vexlo/verb/analysis.result",
         R"({"v":1,"handoffId":")" + std::string(kId1) + R"("})",
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"sentAt must be a string","code":"bad_request"})"},
        {"version 2",
         "/v1/vexlo/verb/analysis.result",
         verb_body(kId1, 2),
         {{"authorization", "Bearer tok-a"}},
         400,
         R"({"ok":false,"error":"analysis.result v2 is not supported","code":"api_version_unsupported"})"},
        {"handler refuses",
         "/v1/vexlo/verb/analysis.result",
         verb_body(kId2, 1, "refuse"),
         {{"authorization", "Bearer tok-a"}},
         423,
         R"({"ok":false,"error":"the track is busy","code":"resource_locked"})"},
        {"handler has none",
         "/v1/vexlo/verb/custom.verb",
         verb_body(kId2, 1, "none"),
         {{"authorization", "Bearer tok-b"}},
         404,
         R"({"ok":false,"error":"no handler for custom.verb","code":"not_found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post(c.path, c.body, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(r.header_or("cache-control"), "no-store");
        if (c.status == 401) {
            EXPECT_EQ(r.header_or("www-authenticate"), "Bearer");
        }
    }
    EXPECT_EQ(routes->memo.size(), 0u) << "refusals are never remembered";
}

TEST_F(SiblingListener, HandOffsAreIdempotentPerPairingVerbAndBody) {
    const std::string body = verb_body(kId1, 1, "done");
    auto first = post("/v1/vexlo/verb/analysis.result", body, {{"authorization", "Bearer tok-a"}});
    EXPECT_EQ(first.status, 202u);
    EXPECT_EQ(first.body,
              R"({"ok":true,"data":{"handoffId":")" + std::string(kId1) + R"(","state":"done"}})");
    EXPECT_EQ(first.header_or("idempotency-replayed"), "<none>");

    auto again = post("/v1/vexlo/verb/analysis.result", body, {{"authorization", "Bearer tok-a"}});
    EXPECT_EQ(again.status, 202u);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header_or("idempotency-replayed"), "true");
    EXPECT_EQ(routes->verbs_.calls.load(), 1);

    auto spaced =
        post("/v1/vexlo/verb/analysis.result", body + " ", {{"authorization", "Bearer tok-a"}});
    EXPECT_EQ(spaced.status, 409u);
    EXPECT_EQ(
        spaced.body,
        R"({"ok":false,"error":"handoffId was used with a different body","code":"idempotency_conflict"})");

    auto other_pairing =
        post("/v1/vexlo/verb/analysis.result", body, {{"authorization", "Bearer tok-b"}});
    EXPECT_EQ(other_pairing.status, 202u);
    EXPECT_EQ(other_pairing.header_or("idempotency-replayed"), "<none>");
    EXPECT_EQ(routes->verbs_.calls.load(), 2);

    // A refused version is not remembered, so the hand-off can still be used with version 1.
    EXPECT_EQ(post("/v1/vexlo/verb/analysis.result", verb_body(kId2, 2),
                   {{"authorization", "Bearer tok-a"}})
                  .status,
              400u);
    EXPECT_EQ(post("/v1/vexlo/verb/analysis.result", verb_body(kId2, 1),
                   {{"authorization", "Bearer tok-a"}})
                  .status,
              202u);

    // A refusal by the handler is not remembered: repeating it calls the handler again.
    const int before = routes->verbs_.calls.load();
    const std::string refused = verb_body("a3bb189e-8bf9-4888-9912-ace4e6543002", 1, "refuse");
    post("/v1/vexlo/verb/analysis.result", refused, {{"authorization", "Bearer tok-a"}});
    post("/v1/vexlo/verb/analysis.result", refused, {{"authorization", "Bearer tok-a"}});
    EXPECT_EQ(routes->verbs_.calls.load() - before, 2);

    std::lock_guard lock(routes->verbs_.mutex);
    const auto& ctx = routes->verbs_.contexts.front();
    EXPECT_EQ(ctx.channel, "analysis.result");
    EXPECT_EQ(ctx.sibling, std::optional<std::string>("app.a"));
    EXPECT_FALSE(ctx.origin);
    EXPECT_FALSE(ctx.device);
    EXPECT_EQ(ctx.caller, registry::CallerKind::Sibling);
}

TEST_F(SiblingListener, HostRulesAndTheOtherProtocolRoutes) {
    test::RawClient c(port);
    auto no_host = c.roundtrip(request_text("POST", "/v1/vexlo/pair", {}, "{}"));
    EXPECT_EQ(no_host.body,
              R"({"ok":false,"error":"host header is missing","code":"origin_denied"})");
    test::RawClient d(port);
    auto bad_host =
        d.roundtrip(request_text("POST", "/v1/vexlo/pair", {{"host", "localhost:1"}}, "{}"));
    EXPECT_EQ(bad_host.body,
              R"({"ok":false,"error":"host is not allowed","code":"origin_denied"})");
    auto pair = post("/v1/vexlo/pair", "{}");
    EXPECT_EQ(pair.status, 200u);
    EXPECT_EQ(pair.body, "protocol:POST /v1/vexlo/pair");
    EXPECT_EQ(pair.header_or("cache-control"), "no-store");
}

// Any local process may send a pair request to the sibling listener before it holds a pairing (a
// verb call without one is refused from its head): a chunked body whose chunk-size line,
// extensions or trailer never end is cut off at the listener's small buffer, not kept as it comes
// (a sender got 64 MiB in here without an answer).
TEST_F(SiblingListener, EndlessChunkLinesAndTrailersAreCutOff) {
    const std::string trailer_lines = [] {
        std::string lines;
        while (lines.size() < 4096)
            lines += "x-t: y\r\n";
        return lines;
    }();
    const struct {
        std::string what, first, again;
        // The listener reads the head and the final chunk before any trailer line: it once gave
        // the parser the same final chunk twice, which aborts it.
        bool head_read_alone = false;
    } cases[] = {
        {"chunk size", "", std::string(4096, '0')},
        {"extensions", "1;", std::string(4096, 'e')},
        {"trailer", "0\r\n", trailer_lines},
        {"trailer after the final chunk was read", "0\r\n", trailer_lines, true},
    };
    constexpr std::size_t kGiveUp = 64u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = quarn_test::connect_loopback(port);
        ASSERT_GE(fd, 0);
        // A listener that stops reading without closing fails the send after this.
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int small = 64 * 1024; // so that what was sent is about what the listener took
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const std::string head = "POST /v1/vexlo/pair HTTP/1.1\r\nhost: " + host() +
                                 "\r\ntransfer-encoding: chunked\r\n\r\n" + c.first;
        std::size_t sent = 0;
        bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        // Only widens the window in which the fault shows; the case passes either way once the
        // listener is sound.
        if (c.head_read_alone) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while (open && sent < kGiveUp) {
            const ssize_t n = ::send(fd, c.again.data(), c.again.size(), MSG_NOSIGNAL);
            open = n > 0;
            if (open) sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
        EXPECT_LT(sent, 16u << 20);
    }
    EXPECT_EQ(routes->whole_bodies.load(), 0);
}

TEST_F(SiblingListener, CoreRoutesRefuseSiblingTokens) {
    struct Case {
        std::string token;
        unsigned status;
        std::string reply;
    } cases[] = {
        {"tok-a", 403,
         R"({"ok":false,"error":"a sibling token is valid on /v1/vexlo only","code":"scope_denied"})"},
        {"tok-old", 401, R"({"ok":false,"error":"unauthorized"})"},
        {"nobody", 401, R"({"ok":false,"error":"unauthorized"})"},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/ipc/queue:snapshot", "", {{"authorization", "Bearer " + c.token}});
        EXPECT_EQ(r.status, c.status) << c.token;
        EXPECT_EQ(r.body, c.reply) << c.token;
    }
}

TEST(VexloGate, HostCheck) {
    server::vexlo_http::Gate gate{
        std::make_shared<const origin::OriginPolicy>(origin::OriginPolicy::defaults()), 4242};
    EXPECT_TRUE(gate.check("127.0.0.1:4242"));
    EXPECT_EQ(gate.check(std::nullopt).error(), "host header is missing");
    EXPECT_EQ(gate.check("127.0.0.1:4243").error(), "host is not allowed");
    struct Code {
        std::string code;
        unsigned status;
    } codes[] = {{"not_found", 404},
                 {"bad_request", 400},
                 {"unauthorized", 401},
                 {"pair_expired", 410},
                 {"resource_locked", 423},
                 {"pair_rate_limited", 429},
                 {"idempotency_conflict", 409},
                 {"api_version_unsupported", 400},
                 {"device_revoked", 403},
                 {"anything", 403}};
    for (const auto& c : codes)
        EXPECT_EQ(server::vexlo_http::refusal_status(c.code), c.status) << c.code;
}

struct MemorySecrets : ports::SecretStore {
    mutable std::map<std::string, std::string> values;
    bool fail = false;
    bool available() const override { return true; }
    std::expected<std::optional<std::string>, std::string>
    get(std::string_view name) const override {
        if (fail) return std::unexpected(std::string("secret storage is unavailable: locked"));
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> set(std::string_view name,
                                         std::string_view value) const override {
        if (fail) return std::unexpected(std::string("secret storage is unavailable: locked"));
        values[std::string(name)] = std::string(value);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view name) const override {
        if (fail) return std::unexpected(std::string("secret storage is unavailable: locked"));
        values.erase(std::string(name));
        return {};
    }
};

TEST(VexloStores, SecretTokensPassThrough) {
    auto store = std::make_shared<MemorySecrets>();
    stores::SecretTokens tokens(store);
    ASSERT_TRUE(tokens.set("vexlo.0123", "v"));
    EXPECT_EQ(store->values.at("vexlo.0123"), "v");
    EXPECT_EQ(**tokens.get("vexlo.0123"), "v");
    ASSERT_TRUE(tokens.remove("vexlo.0123"));
    EXPECT_FALSE(tokens.get("vexlo.0123")->has_value());
    store->fail = true;
    EXPECT_EQ(tokens.get("x").error(), "secret storage is unavailable: locked");
    EXPECT_EQ(tokens.set("x", "y").error(), "secret storage is unavailable: locked");
}

TEST(VexloStores, AtomicWriterUsesOwnerOnlyModeAndLeavesNoTemporary) {
    const quarn_test::TempDir tmp;
    const auto& dir = tmp.path();
    stores::StorageAtomic writer;
    const auto target = dir / "pairs.json";
    ASSERT_TRUE(writer.write(target, R"({"pairs":[]})"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"pairs":[]})");
    EXPECT_FALSE(std::filesystem::exists(dir / "pairs.json.tmp"));
    auto failed = writer.write(dir / "missing" / "pairs.json", "x");
    EXPECT_FALSE(failed);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

} // namespace
} // namespace quarn_core::vexlo::vexlo_http_test
