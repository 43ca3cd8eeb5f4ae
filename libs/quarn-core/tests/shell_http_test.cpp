// The shell session routes over real sockets, with a gesture broker double.
#include "quarn_core/server/shell_http.hpp"

#include "quarn_core_test/support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

namespace quarn_core::server::shell_http::shell_http_test {
namespace {

using test::request_text;

// A broker that issues tickets for "confirm" and "reveal" channels of allowed kinds.
struct FakeBroker : Gestures {
    struct Session : GestureSession {
        FakeBroker* broker;
        int number;
        std::vector<Kind> kinds;
        boost::asio::awaitable<std::variant<Ticket, quarn_json::Value>>
        begin(std::string channel, registry::Args args) override {
            auto coded = [](std::string e, std::string c) {
                quarn_json::Object o;
                o.emplace("ok", false);
                o.emplace("error", e);
                o.emplace("code", c);
                return quarn_json::Value(std::move(o));
            };
            if (number != broker->current)
                co_return coded("the shell session was replaced", "native_required");
            Kind kind;
            if (channel == "approvals:confirm")
                kind = Kind::Confirm;
            else if (channel == "library:reveal")
                kind = Kind::Reveal;
            else
                co_return coded(channel + " is not a gesture channel", "bad_request");
            if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end())
                co_return coded("this shell cannot do that", "native_required");
            quarn_json::Object spec;
            spec.emplace("args", args.size());
            co_return Ticket{"ticket-" + std::to_string(++broker->issued), kind,
                             quarn_json::Value(std::move(spec))};
        }
        boost::asio::awaitable<quarn_json::Value> complete(std::string ticket,
                                                           quarn_json::Object report) override {
            quarn_json::Object data;
            data.emplace("ticket", ticket);
            data.emplace("outcome", report["outcome"]);
            quarn_json::Object o;
            o.emplace("ok", true);
            o.emplace("data", std::move(data));
            co_return quarn_json::Value(std::move(o));
        }
    };
    int current = 0;
    int issued = 0;
    std::vector<std::vector<Kind>> opened;
    std::shared_ptr<GestureSession> open_session(std::vector<Kind> kinds) override {
        opened.push_back(kinds);
        auto s = std::make_shared<Session>();
        s->broker = this;
        s->number = ++current;
        s->kinds = std::move(kinds);
        return s;
    }
};

struct FakeLiveShell : LiveShell {
    std::vector<std::pair<std::string, std::string>> sets;
    void set(std::string shell_version, std::string webview) override {
        sets.emplace_back(shell_version, webview);
    }
};

struct ShellRoutesTest : ::testing::Test {
    test::Runtime rt;
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    std::shared_ptr<FakeLiveShell> live = std::make_shared<FakeLiveShell>();
    const std::string secret = "shell-secret-0123456789abcdef0123456789";
    std::optional<test::TestServer> server;

    void SetUp() override {
        auto routes = std::make_shared<ShellRoutes>();
        routes->gestures = broker;
        routes->live_shell = live;
        routes->secret = std::make_shared<const std::string>(secret);
        server.emplace(rt, CoreConfig{}, routes);
    }
    test::HttpReply post(std::string path, std::string body,
                         std::vector<std::pair<std::string, std::string>> extra = {},
                         bool with_secret = true) {
        std::vector<std::pair<std::string, std::string>> h{{"host", server->host()}};
        if (with_secret) h.emplace_back("x-quarn-shell", secret);
        h.insert(h.end(), extra.begin(), extra.end());
        test::RawClient c(server->port());
        return c.roundtrip(request_text("POST", path, h, body));
    }
    std::string hello(std::string gestures = R"(["confirm","reveal"])") {
        auto r = post(
            "/v1/shell/hello",
            R"({"shell":"wevo","shellVersion":"1.2.3","platform":"linux","webview":"webkit2gtk-4.1","gestures":)" +
                gestures + "}");
        EXPECT_EQ(r.status, 200u) << r.body;
        auto v = quarn_json::parse(r.body);
        return std::string(v->at("data").at("shellSession").as_string());
    }
};

TEST_F(ShellRoutesTest, GuardTable) {
    const std::string hello_body =
        R"({"shell":"s","shellVersion":"1","platform":"p","webview":"w","gestures":[]})";
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> headers;
        bool with_secret;
        unsigned status;
        std::string reply;
    } cases[] = {
        {"browser page with the right secret",
         {{"origin", "wevo://localhost"}},
         true,
         403,
         R"({"ok":false,"error":"origin is not allowed","code":"origin_denied"})"},
        {"fetch-site header",
         {{"sec-fetch-site", "none"}},
         true,
         403,
         R"({"ok":false,"error":"origin is not allowed","code":"origin_denied"})"},
        {"secret plus a bearer token",
         {{"authorization", "Bearer " + server->token()}},
         true,
         401,
         R"({"ok":false,"error":"unauthorized","code":"unauthorized"})"},
        {"no secret",
         {},
         false,
         401,
         R"({"ok":false,"error":"unauthorized","code":"unauthorized"})"},
        {"wrong secret",
         {{"x-quarn-shell", secret + "x"}},
         false,
         401,
         R"({"ok":false,"error":"unauthorized","code":"unauthorized"})"},
        {"the session token is no shell secret",
         {{"x-quarn-shell", server->token()}},
         false,
         401,
         R"({"ok":false,"error":"unauthorized","code":"unauthorized"})"},
        {"right secret", {}, true, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = post("/v1/shell/hello", hello_body, c.headers, c.with_secret);
        EXPECT_EQ(r.status, c.status);
        if (!c.reply.empty()) {
            EXPECT_EQ(r.body, c.reply);
        }
        EXPECT_EQ(r.header_or("cache-control"), "no-store");
    }
    // Host rules of the listener apply.
    test::RawClient c(server->port());
    auto bad_host =
        c.roundtrip(request_text("POST", "/v1/shell/hello",
                                 {{"host", "evil.test:1"}, {"x-quarn-shell", secret}}, hello_body));
    EXPECT_EQ(bad_host.body,
              R"({"ok":false,"error":"host is not allowed","code":"origin_denied"})");
}

TEST_F(ShellRoutesTest, HelloValidationTable) {
    const std::string f64(64, '~');
    struct Case {
        std::string body;
        unsigned status;
        std::string error;
    } cases[] = {
        {"[]", 400, "body must be a JSON object"},
        {"not json", 400, "body must be a JSON object"},
        {R"({"shell":")" + std::string(65, 'a') +
             R"(","shellVersion":"1","platform":"p","webview":"w","gestures":[]})",
         400, "shell, shellVersion, platform and webview must be 1-64 printable characters"},
        {R"({"shell":"s","shellVersion":"1","platform":"li nux","webview":"w","gestures":[]})", 400,
         "shell, shellVersion, platform and webview must be 1-64 printable characters"},
        {R"({"shell":"s","shellVersion":"","platform":"p","webview":"w","gestures":[]})", 400,
         "shell, shellVersion, platform and webview must be 1-64 printable characters"},
        {R"({"shell":"s","shellVersion":1,"platform":"p","webview":"w","gestures":[]})", 400,
         "shell, shellVersion, platform and webview must be 1-64 printable characters"},
        {R"({"shell":"s","shellVersion":"1","platform":"p","webview":"w","gestures":"confirm"})",
         400, "gestures must be an array"},
        {R"({"shell":"s","shellVersion":"1","platform":"p","webview":"w"})", 400,
         "gestures must be an array"},
        {R"({"shell":")" + f64 + R"(","shellVersion":")" + f64 + R"(","platform":")" + f64 +
             R"(","webview":")" + f64 + R"(","gestures":[]})",
         200, ""},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/shell/hello", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.error.empty()) {
            EXPECT_EQ(r.body, R"({"ok":false,"error":")" + c.error + R"(","code":"bad_request"})")
                << c.body;
        }
    }
}

TEST_F(ShellRoutesTest, HelloOpensASessionWithTheKnownKinds) {
    auto r = post(
        "/v1/shell/hello",
        R"({"shell":"wevo","shellVersion":"9.9","platform":"linux","webview":"wk","gestures":["pick-file","teleport",7]})");
    ASSERT_EQ(r.status, 200u);
    auto v = quarn_json::parse(r.body);
    ASSERT_TRUE(v);
    const std::string id(v->at("data").at("shellSession").as_string());
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    EXPECT_EQ(r.body, R"({"ok":true,"data":{"shellSession":")" + id + R"(","apiVersion":1}})");
    ASSERT_EQ(broker->opened.size(), 1u);
    EXPECT_EQ(broker->opened[0], std::vector<Kind>{Kind::PickFile});
    ASSERT_EQ(live->sets.size(), 1u);
    EXPECT_EQ(live->sets[0], (std::pair<std::string, std::string>{"9.9", "wk"}));
}

TEST_F(ShellRoutesTest, GestureRequestsNeedTheLiveSession) {
    const std::string body = R"({"channel":"approvals:confirm","args":["a"]})";
    auto before = post("/v1/shell/gesture", body, {{"x-quarn-shell-session", "whatever"}});
    EXPECT_EQ(before.status, 200u);
    EXPECT_EQ(
        before.body,
        R"({"ok":false,"error":"no shell session: send hello first","code":"native_required"})");

    const std::string first = hello();
    auto missing = post("/v1/shell/gesture", body);
    EXPECT_EQ(
        missing.body,
        R"({"ok":false,"error":"no shell session: send hello first","code":"native_required"})");
    auto ok = post("/v1/shell/gesture", body, {{"x-quarn-shell-session", first}});
    EXPECT_EQ(
        ok.body,
        R"({"ok":true,"data":{"gestureId":"ticket-1","kind":"confirm","spec":{"args":1},"expiresInSec":600}})");

    const std::string second = hello();
    EXPECT_NE(first, second);
    auto replaced = post("/v1/shell/gesture", body, {{"x-quarn-shell-session", first}});
    EXPECT_EQ(replaced.status, 200u);
    EXPECT_EQ(replaced.body,
              R"({"ok":false,"error":"the shell session was replaced","code":"native_required"})");
    auto reveal = post("/v1/shell/gesture", R"({"channel":"library:reveal"})",
                       {{"x-quarn-shell-session", second}});
    EXPECT_EQ(
        reveal.body,
        R"({"ok":true,"data":{"gestureId":"ticket-2","kind":"reveal","spec":{"args":0},"expiresInSec":30}})");
}

TEST_F(ShellRoutesTest, GestureBodyTable) {
    const std::string session = hello();
    std::string sixteen = "[", seventeen;
    for (int i = 0; i < 16; ++i)
        sixteen += (i ? "," : "") + std::to_string(i);
    seventeen = sixteen + ",16]";
    sixteen += "]";
    struct Case {
        std::string body;
        std::string reply;
    } cases[] = {
        {R"({"channel":"approvals:confirm","args":)" + sixteen + "}",
         R"({"ok":true,"data":{"gestureId":"ticket-1","kind":"confirm","spec":{"args":16},"expiresInSec":600}})"},
        {R"({"channel":"approvals:confirm","args":)" + seventeen + "}",
         R"({"ok":false,"error":"args must be a JSON array","code":"bad_request"})"},
        {R"({"channel":"approvals:confirm","args":null})",
         R"({"ok":true,"data":{"gestureId":"ticket-2","kind":"confirm","spec":{"args":0},"expiresInSec":600}})"},
        {R"({"channel":"approvals:confirm","args":{}})",
         R"({"ok":false,"error":"args must be a JSON array","code":"bad_request"})"},
        {R"({"channel":"bad name"})",
         R"({"ok":false,"error":"channel name is invalid","code":"bad_request"})"},
        {R"({"channel":7})",
         R"({"ok":false,"error":"channel name is invalid","code":"bad_request"})"},
        {R"({"channel":"queue:snapshot"})",
         R"({"ok":false,"error":"queue:snapshot is not a gesture channel","code":"bad_request"})"},
        {"[1]", R"({"ok":false,"error":"body must be a JSON object","code":"bad_request"})"},
    };
    for (const auto& c : cases) {
        auto r = post("/v1/shell/gesture", c.body, {{"x-quarn-shell-session", session}});
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
}

TEST_F(ShellRoutesTest, CompletionHandsTheReportToTheSession) {
    const std::string session = hello();
    auto r = post("/v1/shell/gesture/ticket-9", R"({"outcome":"done","paths":[]})",
                  {{"x-quarn-shell-session", session}});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"ok":true,"data":{"ticket":"ticket-9","outcome":"done"}})");
    auto bad = post("/v1/shell/gesture/ticket-9", "[]", {{"x-quarn-shell-session", session}});
    EXPECT_EQ(bad.body,
              R"({"ok":false,"error":"body must be a JSON object","code":"bad_request"})");
    auto big = post("/v1/shell/gesture/ticket-9", std::string(1'048'577, ' '),
                    {{"x-quarn-shell-session", session}});
    EXPECT_EQ(big.status, 413u);
}

TEST(ShellRoutesAbsent, PathsAreOrdinaryCoreRoutesWithoutThem) {
    test::Runtime rt;
    test::TestServer server(rt);
    test::RawClient c(server.port());
    auto r = c.roundtrip(request_text("POST", "/v1/shell/hello",
                                      {{"host", server.host()}, {"x-quarn-shell", "s"}}, "{}"));
    EXPECT_EQ(r.status, 401u);
}

} // namespace
} // namespace quarn_core::server::shell_http::shell_http_test
