// The sidecar transport: requests by plug-in id through the supervisor to the real fake
// sidecar (session header, limits, caps, errors), and the provided operations over a double.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/transport.hpp"
#include "quarn_sidecar/transport/http.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace transport_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::testing;
using transport::TransportCancel;
using transport::TransportError;
using transport::TransportRequest;
using transport::TransportResponse;

class TransportTest : public ::testing::Test {
protected:
    TransportTest() : pack(dir / "plugins", "vx.test.fake", "1.0.0") {
        sup.emplace(supervisor::Supervisor::create(
            test_config(dir / "plugins", dir / "logs", rt.executor(), log)));
        auto started = rt.sync([&] {
            return sup->start(pack.manifest({"--record",          record().string(),
                                             "--drip-every",      "50",
                                             "--misbehave",       "GET",
                                             "/flood/extension",  "extension",
                                             "--misbehave",       "GET",
                                             "/flood/extensions", "extensions",
                                             "--misbehave",       "GET",
                                             "/flood/trailer",    "trailer",
                                             "--misbehave",       "GET",
                                             "/flood/drip",       "drip"}));
        });
        EXPECT_TRUE(started);
        transport = sup->transport();
    }

    ~TransportTest() override {
        rt.sync([&] { return sup->stop_all(); });
        transport.reset();
        sup.reset();
        rt.shutdown();
    }

    std::expected<TransportResponse, TransportError> request(TransportRequest r,
                                                             std::string id = "vx.test.fake") {
        return rt.sync([&] { return transport->request(id, std::move(r)); });
    }

    fs::path record() const { return dir / "requests.jsonl"; }
    std::string secret() { return sup->get(pack.id)->state()->instance.secret; }

    TempDir dir;
    FakePack pack;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    TestRuntime rt;
    std::optional<supervisor::Supervisor> sup;
    std::shared_ptr<transport::SidecarTransport> transport;
};

TEST_F(TransportTest, RequestsReachTheSidecarWithItsSession) {
    auto answer = request(TransportRequest::get("/health"));
    ASSERT_OK(answer);
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"ok":true})");
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    auto parsed = answer->json_value();
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->at("ok").as_bool());
    for (const auto& line : read_lines(record())) {
        const auto r = *quarn_json::parse(line);
        EXPECT_FALSE(r.at("refused").as_bool()) << line;
        EXPECT_EQ(r.at("sessionHeaders").as_uint64(), 1u) << line;
    }
    EXPECT_FALSE(log->mentions(secret()));
}

TEST_F(TransportTest, CallersCannotOverrideTheSessionHeader) {
    auto r = TransportRequest::post("/echo")
                 .header("x-quarn-session", "forged")
                 .header("X-Other", "1")
                 .header("X-QUARN-SESSION", "again")
                 .header("X-Other", "2")
                 .json(quarn_json::parse(R"({"b":[1,2],"a":"x"})").value());
    auto answer = request(std::move(r));
    ASSERT_OK(answer);
    const auto echo = answer->json_value().value();
    EXPECT_EQ(echo.at("method").as_string(), "POST");
    EXPECT_EQ(echo.at("body").as_string(), R"({"b":[1,2],"a":"x"})");
    std::vector<std::string> sessions, others, types;
    for (const auto& pair : echo.at("headers").as_array()) {
        const std::string name(pair.as_array()[0].as_string());
        const std::string value(pair.as_array()[1].as_string());
        std::string lower = name;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "x-quarn-session") sessions.push_back(value);
        if (lower == "x-other") others.push_back(value);
        if (lower == "content-type") types.push_back(value);
    }
    EXPECT_EQ(sessions, (std::vector<std::string>{secret()}));
    EXPECT_EQ(others, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(types, (std::vector<std::string>{"application/json"}));
}

TEST_F(TransportTest, TheFakeRefusesRequestsWithoutTheExactSession) {
    const auto port = sup->get(pack.id)->state()->instance.port;
    transport::http::HttpClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    const std::vector<transport::request::Headers> bad{
        {},
        {{"X-Quarn-Session", "wrong"}},
        {{"X-Quarn-Session", secret()}, {"X-Quarn-Session", secret()}},
    };
    for (const auto& headers : bad) {
        auto answer = rt.sync([&] { return client.send("GET", url, headers, std::nullopt); });
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
    }
    std::size_t refused = 0;
    for (const auto& line : read_lines(record()))
        refused += quarn_json::parse(line)->at("refused").as_bool() ? 1 : 0;
    EXPECT_EQ(refused, 3u);
}

TEST_F(TransportTest, RefusedBeforeAnythingIsSent) {
    struct Case {
        std::string id;
        TransportRequest request;
        std::string text;
    };
    const std::vector<Case> cases{
        {"vx.none", TransportRequest::get("/health"), "no running sidecar for vx.none"},
        {"vx.test.fake", TransportRequest::get("health"),
         "invalid sidecar request: path must start with /"},
        {"vx.test.fake", TransportRequest::get(""),
         "invalid sidecar request: path must start with /"},
        {"vx.test.fake", TransportRequest::get("/echo").header("X-Bad", "a\r\nInjected: 1"),
         "invalid sidecar request: builder error: invalid HTTP header value for X-Bad"},
        {"vx.test.fake", TransportRequest::get("/echo").header("Bad Name", "x"),
         "invalid sidecar request: builder error: invalid HTTP header name: Bad Name"},
        {"vx.test.fake", TransportRequest::make("GE T", "/echo"),
         "invalid sidecar request: builder error: invalid HTTP method: GE T"},
    };
    const auto before = read_lines(record()).size();
    for (const auto& c : cases) {
        auto answer = request(c.request, c.id);
        ASSERT_FALSE(answer) << c.text;
        EXPECT_EQ(answer.error().display(), c.text);
    }
    EXPECT_EQ(read_lines(record()).size(), before);
}

TEST_F(TransportTest, BodyCap) {
    struct Case {
        std::string path;
        std::uint64_t cap;
        bool fits;
    };
    const std::vector<Case> cases{
        {"/bytes?n=10&chunk=3", 10, true},
        {"/bytes?n=10&chunk=10", 10, true},
        {"/bytes?n=11&chunk=3", 10, false},
        {"/bytes?n=11&chunk=11", 10, false},
        {"/bytes?n=0", 0, true},
    };
    for (const auto& c : cases) {
        auto answer = request(TransportRequest::get(c.path).with_max_bytes(c.cap));
        if (c.fits) {
            ASSERT_TRUE(answer) << c.path;
            EXPECT_EQ(answer->body.size(), c.cap);
        } else {
            ASSERT_FALSE(answer) << c.path;
            EXPECT_EQ(answer.error().display(), "response body is too large");
        }
    }
}

TEST_F(TransportTest, TimeLimitCoversTheWholeExchange) {
    for (const std::string path : {"/slow?ms=3000", "/bytes?n=10&chunk=1&delay=100", "/hang"}) {
        const auto started = std::chrono::steady_clock::now();
        auto answer = request(TransportRequest::get(path).with_timeout(150ms));
        ASSERT_FALSE(answer) << path;
        EXPECT_EQ(answer.error().display(), "The operation was aborted due to timeout");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << path;
    }
}

TEST_F(TransportTest, PeersThatKeepSendingEndAtTheByteCap) {
    // An endless chunk extension or trailer block: refused once it outgrows what the client
    // holds unparsed, long before the exchange's time limit.
    for (const std::string path : {"/flood/extension", "/flood/trailer"}) {
        const auto started = std::chrono::steady_clock::now();
        auto answer = request(TransportRequest::get(path).with_timeout(20s));
        ASSERT_FALSE(answer) << path;
        EXPECT_EQ(answer.error().display(), "response body is too large") << path;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << path;
    }
    // Small chunks with long extensions keep the body small; every byte received counts
    // against the cap that follows from the body cap.
    const auto started = std::chrono::steady_clock::now();
    auto framed =
        request(TransportRequest::get("/flood/extensions").with_max_bytes(1000).with_timeout(20s));
    ASSERT_FALSE(framed);
    EXPECT_EQ(framed.error().display(), "response body is too large");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The sidecar still answers.
    EXPECT_TRUE(request(TransportRequest::get("/health")));
}

TEST_F(TransportTest, PeersThatKeepSendingEndAtTheDeadline) {
    // The client's own deadline ends a response whose bytes are always ready, even with a byte
    // cap it never reaches.
    transport::http::HttpClient client;
    const auto port = sup->get(pack.id)->state()->instance.port;
    transport::http::ExchangeBounds bounds;
    bounds.max_received = std::numeric_limits<std::uint64_t>::max();
    bounds.deadline = std::chrono::steady_clock::now() + 300ms;
    const auto started = std::chrono::steady_clock::now();
    auto head = rt.sync([&] {
        return client.send("GET", "http://127.0.0.1:" + std::to_string(port) + "/flood/extensions",
                           {{"X-Quarn-Session", secret()}}, std::nullopt, bounds);
    });
    ASSERT_TRUE(head) << head->status;
    EXPECT_EQ(head->status, 200);
    std::uint64_t body = 0;
    std::optional<TransportError> ended;
    while (!ended) {
        auto next = rt.sync([&] { return head->body->next_chunk(); });
        if (!next) {
            ended = next.error();
        } else {
            ASSERT_TRUE(*next) << "the flood never ends on its own";
            body += (*next)->size();
        }
    }
    EXPECT_TRUE(ended->is<TransportError::Timeout>()) << ended->display();
    EXPECT_GT(body, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

    // A body of one byte now and then, through the transport: its time limit.
    const auto dripping = std::chrono::steady_clock::now();
    auto drip = request(TransportRequest::get("/flood/drip").with_timeout(300ms));
    ASSERT_FALSE(drip);
    EXPECT_EQ(drip.error().display(), "The operation was aborted due to timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - dripping, 3s);
}

TEST_F(TransportTest, CancellationAborts) {
    auto flag = std::make_shared<TransportCancel>();
    auto pending = boost::asio::co_spawn(
        rt.executor(),
        [t = transport, flag]() {
            return t->request("vx.test.fake",
                              TransportRequest::get("/slow?ms=3000").with_cancel(flag));
        },
        boost::asio::use_future);
    // In flight: the sidecar has received the request (it records each one as it arrives).
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : read_lines(record()))
            if (line.find(R"("path":"/slow")") != std::string::npos) return true;
        return false;
    }));
    flag->cancel();
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), "This operation was aborted");

    // A flag already set wins over a deadline already passed.
    auto both = request(TransportRequest::get("/health").with_cancel(flag).with_timeout(0ms));
    ASSERT_FALSE(both);
    EXPECT_TRUE(both.error().is<TransportError::Aborted>());
}

TEST_F(TransportTest, StatusAndHeadersAsTheSidecarSentThem) {
    auto missing = request(TransportRequest::get("/nowhere"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_FALSE(missing->ok());

    auto odd = request(TransportRequest::get("/odd-headers"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->header("X-PLAIN"), "fine");
    EXPECT_EQ(odd->header("x-mixed-case"), "yes");
    EXPECT_FALSE(odd->header("x-odd")); // not visible ASCII
    for (const auto& [name, value] : odd->headers)
        EXPECT_EQ(name, [&] {
            std::string lower = name;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower;
        }());
}

TEST_F(TransportTest, StreamedBodyArrivesInChunks) {
    auto opened = rt.sync([&] {
        return transport->open("vx.test.fake",
                               TransportRequest::get("/bytes?n=30&chunk=10&delay=20"));
    });
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status(), 200);
    std::vector<std::size_t> sizes;
    for (;;) {
        auto piece = rt.sync([&] { return opened->chunk(); });
        ASSERT_TRUE(piece);
        if (!*piece) break;
        sizes.push_back((*piece)->size());
    }
    EXPECT_GE(sizes.size(), 2u);
    EXPECT_EQ(opened->received(), 30u);

    transport::BoundTransport bound("vx.test.fake", transport);
    auto whole = rt.sync([&] { return bound.request(TransportRequest::get("/bytes?n=5")); });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, "xxxxx");
}

TEST_F(TransportTest, ConnectionFailures) {
    ASSERT_TRUE(request(TransportRequest::get("/stop-listening")));
    auto refused = request(TransportRequest::get("/health"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<TransportError::Connect>());
    EXPECT_TRUE(refused.error().display().starts_with("fetch failed: "))
        << refused.error().display();
    EXPECT_NE(refused.error().display().find("Connection refused"), std::string::npos);

    rt.sync([&] { return sup->stop(pack.id); });
    auto gone = request(TransportRequest::get("/health"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "no running sidecar for vx.test.fake");
}

TEST_F(TransportTest, RequestsAfterARestartUseTheNewInstance) {
    FakePack crashing(dir / "plugins", "vx.test.crash", "1.0.0");
    ASSERT_TRUE(rt.sync([&] {
        return sup->start(crashing.manifest(
            {"--once", (dir / "crash-once").string(), "--exit-after-healthy", "30"}));
    }));
    const auto before = sup->get(crashing.id)->state()->instance.secret;
    ASSERT_TRUE(log->wait_for("sidecar restarted"));
    const auto after = sup->get(crashing.id)->state()->instance.secret;
    EXPECT_NE(before, after);
    auto answer = request(TransportRequest::get("/health"), crashing.id);
    ASSERT_OK(answer);
    EXPECT_TRUE(answer->ok());
}

TEST(TransportErrorTest, Texts) {
    EXPECT_EQ(TransportError(TransportError::Fetch{"x"}).display(), "fetch failed: x");
    EXPECT_EQ(TransportError(TransportError::Connect{"y"}).display(), "fetch failed: y");
    EXPECT_EQ(TransportError(TransportError::TooLarge{}).display(), "response body is too large");
}

TEST(LoopbackUrlTest, Parsing) {
    using transport::http::parse_loopback_url;
    auto ok = parse_loopback_url("http://127.0.0.1:40123/v2/jobs/a b?x=1#frag");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->port, 40123);
    EXPECT_EQ(ok->target, "/v2/jobs/a%20b?x=1");
    EXPECT_EQ(parse_loopback_url("http://127.0.0.1:1?q")->target, "/?q");
    EXPECT_EQ(parse_loopback_url("http://127.0.0.1:1")->target, "/");
    for (const std::string bad : {"http://127.0.0.1:40123health", "http://127.0.0.1:/x",
                                  "http://127.0.0.1:70000/x", "http://localhost:1/x", "ftp://x"})
        EXPECT_FALSE(parse_loopback_url(bad)) << bad;
}

// ---- The provided operations over a double ----------------------------------------------------

class ScriptedBody final : public transport::response::BodySource {
public:
    ScriptedBody(std::vector<std::string> chunks, bool stall_at_end)
        : chunks_(std::move(chunks)), stall_(stall_at_end) {}
    boost::asio::awaitable<transport::response::Chunk> next_chunk() override {
        if (next_ < chunks_.size()) co_return chunks_[next_++];
        if (stall_) {
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
            co_await forever.async_wait(boost::asio::use_awaitable);
        }
        co_return std::nullopt;
    }

private:
    std::vector<std::string> chunks_;
    bool stall_;
    std::size_t next_ = 0;
};

class DoubleTransport final : public transport::SidecarTransport {
public:
    explicit DoubleTransport(std::shared_ptr<timing::JumpClock> clock) : clock_(std::move(clock)) {}
    std::vector<std::string> chunks;
    bool stall = false;
    bool stall_head = false;

    boost::asio::awaitable<std::expected<transport::RawResponse, TransportError>>
    dispatch(std::string, TransportRequest) override {
        if (stall_head) {
            boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, 1h);
            co_await forever.async_wait(boost::asio::use_awaitable);
        }
        transport::RawResponse raw;
        raw.status = 201;
        raw.headers = {{"x-a", "1"}};
        raw.body = std::make_unique<ScriptedBody>(chunks, stall);
        co_return raw;
    }

protected:
    std::shared_ptr<timing::Timing> limits_timing() const override { return clock_; }

private:
    std::shared_ptr<timing::JumpClock> clock_;
};

TEST(TransportDoubleTest, ProvidedOperationsApplyCapAndDeadline) {
    auto clock = std::make_shared<timing::JumpClock>();
    TestRuntime rt;
    auto t = std::make_shared<DoubleTransport>(clock);
    t->chunks = {"ab", "cd", "e"};
    auto whole = rt.sync([&] { return t->request("any", TransportRequest::get("/")); });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 201);
    EXPECT_EQ(whole->body, "abcde");
    EXPECT_EQ(whole->header("X-A"), "1");

    auto capped =
        rt.sync([&] { return t->request("any", TransportRequest::get("/").with_max_bytes(4)); });
    ASSERT_FALSE(capped);
    EXPECT_TRUE(capped.error().is<TransportError::TooLarge>());

    // A body that stalls and a head that never comes end at the deadline, moved by the clock.
    for (bool head : {false, true}) {
        t->stall = !head;
        t->stall_head = head;
        auto pending = boost::asio::co_spawn(
            rt.executor(),
            [t] { return t->request("any", TransportRequest::get("/").with_timeout(30s)); },
            boost::asio::use_future);
        ASSERT_TRUE(clock->wait_for_sleep(1ms, 5s));
        EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
        clock->advance(30s);
        auto late = pending.get();
        ASSERT_FALSE(late);
        EXPECT_TRUE(late.error().is<TransportError::Timeout>());
    }
    rt.shutdown();
}

TEST(TransportDoubleTest, ExchangeWithoutATimeLimitStillEndsAtTheDefaultDeadline) {
    auto clock = std::make_shared<timing::JumpClock>();
    TestRuntime rt;
    auto t = std::make_shared<DoubleTransport>(clock);
    for (bool head : {false, true}) {
        t->stall = !head;
        t->stall_head = head;
        auto pending = boost::asio::co_spawn(
            rt.executor(), [t] { return t->request("any", TransportRequest::get("/")); },
            boost::asio::use_future);
        ASSERT_TRUE(clock->wait_for_sleep(1ms, 5s));
        clock->advance(transport::request::kDefaultExchangeLimit - 1s);
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
        clock->advance(1s);
        ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
        auto late = pending.get();
        ASSERT_FALSE(late);
        EXPECT_TRUE(late.error().is<TransportError::Timeout>());
    }
    rt.shutdown();
}

TEST(TransportRequestTest, Builders) {
    auto r =
        TransportRequest::post("/x").json_text("{\"a\":1}").header("content-type", "text/plain");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.headers, (transport::request::Headers{{"content-type", "application/json"},
                                                      {"content-type", "text/plain"}}));
    auto d = TransportRequest::get("/y");
    EXPECT_FALSE(d.max_bytes);
    EXPECT_FALSE(d.body);
    EXPECT_FALSE(d.timeout);
    EXPECT_FALSE(d.cancel);
    EXPECT_TRUE(d.headers.empty());
}

} // namespace

} // namespace transport_test
