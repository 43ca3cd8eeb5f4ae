// The assistance HTTP client against real HTTPS stubs on 127.0.0.1: each failure becomes its
// sentence, the reply cap and the time limit hold, redirects are refused, and a cancelled or
// dropped request ends its transfer (the stub sees the connection close mid-reply).
#include "quarn_cloud/http.hpp"

#include "net/test_client.hpp"
#include "quarn_test/refused_port.hpp"
#include "quarn_test/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cloud_http_test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ch = quarn_cloud::http;
using quarn_cloud::CloudError;
using quarn_cloud::CloudResult;
using quarn_storage::testing::net::StubExchange;
using quarn_storage::testing::net::StubProxy;
using quarn_storage::testing::net::StubReply;
using quarn_storage::testing::net::StubRequest;
using quarn_storage::testing::net::StubServer;
using quarn_storage::testing::net::test_https_client;
using quarn_storage::testing::net::test_tls;

// A JSON string body of exactly `n` bytes.
std::string json_string_of(std::size_t n) {
    return "\"" + std::string(n - 2, 'x') + "\"";
}

// Pieces of 1 KiB every 10 ms: about two seconds for the whole body, long enough for a
// cancel to land in the middle whatever the machine's load.
StubReply slow_body() {
    StubReply r;
    r.body = json_string_of(200 * 1024);
    r.piece = 1024;
    r.gap = 10ms;
    return r;
}

StubReply route(const StubRequest& req) {
    StubReply r;
    const std::string& p = req.path;
    if (p == "/ok") {
        r.body = R"({"a":1})";
    } else if (p == "/array") {
        r.body = "[1,2]";
    } else if (p == "/empty") {
        r.body = "";
    } else if (p == "/not-json") {
        r.body = "<html>";
    } else if (p == "/exact") {
        r.body = json_string_of(ch::kReplyCap);
    } else if (p == "/over-declared") {
        r.body = json_string_of(ch::kReplyCap + 1);
    } else if (p == "/over-chunked") {
        r.body = json_string_of(ch::kReplyCap + 1);
        r.framing = StubReply::Framing::Chunked;
        r.piece = 16 * 1024;
    } else if (p == "/redirect") {
        r.status = 302;
        r.headers = {{"Location", "/ok"}};
    } else if (p == "/not-modified") {
        r.status = 304;
    } else if (p == "/slow-head") {
        r.head_delay = 20s;
        r.body = "{}";
    } else if (p == "/stall") {
        r.body = json_string_of(64 * 1024);
        r.stall_after = 100;
    } else if (p == "/slow-body") {
        r = slow_body();
    } else if (p.starts_with("/status/")) {
        r.status = static_cast<unsigned>(std::stoi(p.substr(8)));
        r.body = R"({"error":"x"})";
    } else {
        r.status = 404;
    }
    return r;
}

class CloudHttpTest : public ::testing::Test {
protected:
    CloudHttpTest() : server_(route, test_tls()), client_(test_https_client()) {}

    ch::JsonRequest get(std::string path, bool local = false,
                        std::chrono::milliseconds limit = 10s) const {
        ch::JsonRequest r;
        r.url = server_.base_url() + path;
        r.headers = {{"Accept", "application/json"}};
        r.label = local ? "The local model server" : "OpenRouter";
        r.time_limit = limit;
        r.local = local;
        return r;
    }
    CloudResult<quarn_json::Value> run(ch::JsonRequest r) {
        return quarn_test::run_awaitable(ch::request_json(client_, std::move(r)));
    }
    // Waits until the stub has begun writing the body of its first reply.
    static asio::awaitable<void> body_started(const StubServer& server) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            const auto ex = server.exchanges();
            if (!ex.empty() && ex.front().body_sent > 0) co_return;
            timer.expires_after(2ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    // The stub's record once the first exchange has ended.
    StubExchange ended_exchange() const {
        EXPECT_TRUE(quarn_test::eventually([&] {
            const auto ex = server_.exchanges();
            return !ex.empty() && ex.front().finished;
        }));
        return server_.exchanges().front();
    }

    StubServer server_;
    ch::CloudHttpClient client_;
};

TEST_F(CloudHttpTest, RepliesAndTheirSentences) {
    struct Case {
        std::string path;
        bool local;
        std::string value; // JSON text of the value, or empty when it fails
        std::string error;
    };
    const std::vector<Case> cases = {
        {"/ok", false, R"({"a":1})", ""},
        {"/array", true, "[1,2]", ""},
        {"/empty", false, "", "OpenRouter sent a reply Quarn could not read."},
        {"/not-json", true, "", "The local model server sent a reply Quarn could not read."},
        {"/over-declared", false, "", "OpenRouter sent a reply larger than Quarn accepts."},
        {"/over-chunked", true, "",
         "The local model server sent a reply larger than Quarn accepts."},
        {"/redirect", false, "", "OpenRouter answered with a redirect, which Quarn refuses."},
        {"/not-modified", false, "", "OpenRouter answered with a redirect, which Quarn refuses."},
        {"/status/401", false, "",
         "OpenRouter did not accept the saved key. Replace it in Settings, Cloud providers."},
        {"/status/401", true, "", "The local model server refused the request."},
        {"/status/404", true, "",
         "The local model server does not offer this model or an OpenAI-compatible endpoint on "
         "that port."},
        {"/status/429", false, "",
         "OpenRouter is limiting requests right now. Wait a moment and try again."},
        {"/status/503", false, "", "OpenRouter is unavailable right now. Try again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.local ? " local" : ""));
        auto r = run(get(c.path, c.local));
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(quarn_json::to_string(*r), c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), CloudError::Kind::Assist);
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    // Only the redirect's own request went out: the redirect was not followed.
    std::size_t to_ok = 0;
    for (const auto& req : server_.requests())
        to_ok += req.path == "/ok" ? 1 : 0;
    EXPECT_EQ(to_ok, 1u);
}

TEST_F(CloudHttpTest, ReplyCapIsExact) {
    auto exact = run(get("/exact"));
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_EQ(exact->get_string().size(), ch::kReplyCap - 2);
}

TEST_F(CloudHttpTest, WholeExchangeTimeLimit) {
    for (const std::string path : {"/slow-head", "/stall", "/slow-body"}) {
        SCOPED_TRACE(path);
        auto r = run(get(path, false, 300ms));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "OpenRouter took too long to answer.");
    }
}

TEST_F(CloudHttpTest, NothingListening) {
    const std::string url =
        "https://127.0.0.1:" + std::to_string(quarn_test::refused_port()) + "/v1/models";
    auto remote = get("/");
    remote.url = url;
    EXPECT_EQ(run(remote).error().display(),
              "Could not reach OpenRouter. Check your connection and try again.");
    auto local = get("/", true);
    local.url = url;
    EXPECT_EQ(run(local).error().display(),
              "Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and "
              "try again.");
}

TEST(CloudHttpMessages, StatusTable) {
    struct Case {
        std::uint16_t status;
        bool local;
        std::string text;
    };
    const std::vector<Case> cases = {
        {403, false, "X did not accept the saved key. Replace it in Settings, Cloud providers."},
        {403, true, "X refused the request."},
        {402, true, "X reports too few credits for this model."},
        {404, false,
         "X has no provider for this model under the no-fallback, no-retention policy. Pick "
         "another model."},
        {408, false, "X took too long to answer."},
        {504, true, "X took too long to answer."},
        {413, false, "X found the request too long."},
        {418, false, "X could not complete the request (HTTP 418)."},
        {499, true, "X could not complete the request (HTTP 499)."},
        {500, false, "X is unavailable right now. Try again later."},
        {599, true, "X is unavailable right now. Try again later."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(ch::status_message(c.status, "X", c.local), c.text);
    }
    EXPECT_EQ(ch::redirect_message("X"), "X answered with a redirect, which Quarn refuses.");
}

TEST_F(CloudHttpTest, FiredSignalSendsNothing) {
    quarn_plugins::CancelSignal signal;
    signal.cancel();
    auto r = get("/ok");
    r.cancel = signal;
    auto out = run(std::move(r));
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is_cancelled());
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(CloudHttpTest, CancelEndsTheTransferMidReply) {
    quarn_plugins::CancelSignal signal;
    auto request = get("/slow-body");
    request.cancel = signal;
    auto canceller = [&]() -> asio::awaitable<void> {
        co_await body_started(server_);
        signal.cancel();
    };
    using namespace asio::experimental::awaitable_operators;
    auto both = quarn_test::run_awaitable([&]() -> asio::awaitable<CloudResult<quarn_json::Value>> {
        // A void side adds nothing to the result of `&&`.
        co_return co_await (ch::request_json(client_, std::move(request)) && canceller());
    }());
    ASSERT_FALSE(both.has_value());
    EXPECT_TRUE(both.error().is_cancelled());
    const StubExchange ex = ended_exchange();
    EXPECT_TRUE(ex.client_gone);
    EXPECT_GT(ex.body_sent, 0u);
    EXPECT_LT(ex.body_sent, ex.body_size);
}

TEST_F(CloudHttpTest, DroppedRequestEndsTheTransferMidReply) {
    using namespace asio::experimental::awaitable_operators;
    const auto which = quarn_test::run_awaitable([&]() -> asio::awaitable<std::size_t> {
        // The waiter wins; the request's coroutine is destroyed without finishing.
        auto raced =
            co_await (ch::request_json(client_, get("/slow-body")) || body_started(server_));
        co_return raced.index();
    }());
    EXPECT_EQ(which, 1u);
    const StubExchange ex = ended_exchange();
    EXPECT_TRUE(ex.client_gone);
    EXPECT_LT(ex.body_sent, ex.body_size);
}

TEST(CloudHttpProxy, LoopbackRequestsBypassTheProxy) {
    StubServer server(route, test_tls());
    StubProxy proxy(server.port());
    auto client = quarn_storage::http::client::HttpClient::with_builder([&] {
        quarn_storage::http::client::ClientConfig config;
        config.ca_pem = quarn_storage::testing::net::test_pki().ca_cert_pem;
        const std::string url = proxy.url();
        config.env = [url](std::string_view name) -> std::optional<std::string> {
            if (name == "https_proxy" || name == "http_proxy" || name == "HTTPS_PROXY" ||
                name == "HTTP_PROXY" || name == "all_proxy")
                return url;
            return std::nullopt;
        };
        return config;
    });
    ASSERT_TRUE(client.has_value());
    ch::CloudHttpClient cloud(*client);
    ch::JsonRequest r;
    r.url = server.base_url() + "/ok";
    r.label = "The local model server";
    r.time_limit = 10s;
    r.local = true;
    auto out = quarn_test::run_awaitable(ch::request_json(cloud, std::move(r)));
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(proxy.request_lines().empty());
    EXPECT_EQ(server.request_count(), 1u);
}

} // namespace
} // namespace cloud_http_test
