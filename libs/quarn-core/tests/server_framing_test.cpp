// The framing faults the program's one HTTP/1.1 reader refuses, sent to each listener of the Core
// over real sockets (the page's channel route, the media routes, the sibling listener's pair
// route): each is refused with its status before any route answers, where the same request
// without the fault gets the route's answer with its secret.
#include "quarn_core/vexlo/routes.hpp"

#include "quarn_core_test/support.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/malformed_requests.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace quarn_core::server::server_framing_test {
namespace {

namespace malformed = quarn_test::malformed;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "s3cret-of-the-route";

asio::awaitable<registry::HandlerResult> secret(registry::CallContext, registry::Args) {
    quarn_json::Object o;
    o.emplace("token", kSecret);
    co_return quarn_json::Value(std::move(o));
}

struct SecretMedia : MediaRoutes {
    bool claims(std::string_view path) const override { return path.starts_with("/v1/media/"); }
    boost::asio::awaitable<Response> handle(Request) override {
        Response r;
        r.body = std::string(kSecret);
        co_return r;
    }
};

struct Allow final : vexlo_protocol::pair::seams::Consent {
    boost::asio::awaitable<vexlo_protocol::pair::seams::Decision>
    ask(vexlo_protocol::pair::ConsentRequest) override {
        co_return vexlo_protocol::pair::seams::Decision::Allow;
    }
};

struct NoVerbs final : vexlo::VerbHandler {
    boost::asio::awaitable<vexlo::VerbOutcome> handle(registry::CallContext,
                                                      vexlo::CheckedVerb) override {
        co_return vexlo::NoHandler{};
    }
};

// The good request answered with `secret` in its body, also with a target naming this server;
// every fault refused without it, at once, and the connection ended with the refusal.
void expect_faults_refused(std::uint16_t port, const malformed::Request& good,
                           std::string_view secret) {
    {
        test::RawClient c(port);
        const auto r = c.roundtrip(malformed::framed(good));
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_NE(r.body.find(secret), std::string::npos) << r.body;
    }
    {
        // The same request with its target naming this server in absolute form, over http.
        auto named = good;
        named.target = "http://127.0.0.1:" + std::to_string(port) + good.target;
        test::RawClient c(port);
        const auto r = c.roundtrip(malformed::framed(named));
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_NE(r.body.find(secret), std::string::npos) << r.body;
    }
    for (const auto& fault : malformed::cases(good, "127.0.0.1:" + std::to_string(port))) {
        SCOPED_TRACE(fault.what);
        test::RawClient c(port);
        const auto r = c.roundtrip_within(fault.bytes, 30s);
        ASSERT_TRUE(r) << "no answer";
        EXPECT_EQ(r->status, fault.status) << r->body;
        EXPECT_EQ(r->body.find(secret), std::string::npos) << r->body;
        EXPECT_TRUE(r->closed) << "the connection stays open after the refusal";
    }
}

TEST(ServerFraming, TheChannelAndMediaRoutesRefuseWhatTheOneReaderRefuses) {
    test::Runtime rt;
    test::TestServer server(rt, CoreConfig{}, nullptr, std::make_shared<SecretMedia>());
    ASSERT_TRUE(server.registry->register_handler("t:secret", secret));
    const malformed::Fields fields{{"host", server.host()},
                                   {"authorization", "Bearer " + server.token()},
                                   {"content-type", "application/json"},
                                   {"connection", "close"}};
    expect_faults_refused(server.port(), {"POST", "/v1/ipc/t:secret", fields, "[]"}, kSecret);
    expect_faults_refused(server.port(), {"POST", "/v1/media/track/01h", fields, "{}"}, kSecret);
}

TEST(ServerFraming, TheSiblingListenerRefusesWhatTheOneReaderRefuses) {
    quarn_test::TempDir dir;
    test::Runtime rt;
    auto made = vexlo::VexloRoutes::make(dir.path(), std::nullopt, std::make_shared<Allow>(),
                                         std::make_shared<NoVerbs>(), {});
    ASSERT_OK(made);
    auto running = std::make_shared<RunningCore>(test::serve_sibling(rt, *made));
    const std::uint16_t port = running->addr().port();
    const std::string body =
        R"({"v":1,"nonce":"n","from":{"id":"com.example.sib","name":"Sib","version":"1.0.0",)"
        R"("apiVersion":1,"exe":"/claimed/exe"},"verbs":{"send":["analysis.result"]}})";
    const malformed::Fields fields{{"host", "127.0.0.1:" + std::to_string(port)},
                                   {"x-vexlo-intro", (*made)->intro()},
                                   {"content-type", "application/json"},
                                   {"connection", "close"}};
    expect_faults_refused(port, {"POST", "/v1/vexlo/pair", fields, body}, "\"token\"");
    EXPECT_TRUE(rt.run([running]() { return running->shutdown(); }));
}

} // namespace
} // namespace quarn_core::server::server_framing_test
