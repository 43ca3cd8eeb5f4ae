// The HTTP client's time limits: for the head and the whole transfer, the low-speed limit of a
// transfer that stops moving, and the deadline of a body that never idles.
#include "http_client_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace http_client_test {
namespace {

// The body trickles for about 400 ms after the head.
StubReply trickle() {
    StubReply r = text(200, std::string(8, 'x'));
    r.framing = Framing::Chunked;
    r.piece = 1;
    r.gap = 50ms;
    return r;
}

TEST(HttpClient, HeadAndTotalTimeOuts) {
    StubServer server([](const StubRequest& r) {
        if (r.path == "/silent") {
            StubReply s;
            s.never_answer = true;
            return s;
        }
        if (r.path == "/stall") {
            StubReply s = text(200, std::string(100, 'y'));
            s.stall_after = 10;
            return s;
        }
        if (r.path == "/quick") return text(200, "quick");
        return trickle();
    });
    auto client = make_client();
    struct Case {
        const char* name;
        std::string path;
        HttpTimeout timeout;
        std::chrono::milliseconds idle;
        bool times_out;
    };
    const Case cases[] = {
        {"head limit, trickled body", "/trickle", HttpTimeout::head(200ms), 5s, false},
        {"total limit, trickled body", "/trickle", HttpTimeout::total(200ms), 5s, true},
        {"head limit, silent peer", "/silent", HttpTimeout::head(60ms), 5s, true},
        {"total limit, silent peer", "/silent", HttpTimeout::total(60ms), 5s, true},
        {"no limit, silent peer, idle limit", "/silent", HttpTimeout::no_limit(), 80ms, true},
        {"no limit, body stalls, idle limit", "/stall", HttpTimeout::no_limit(), 80ms, true},
        {"head limit met, body stalls, idle limit", "/stall", HttpTimeout::head(1s), 80ms, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpPolicy p = make_policy("t", c.timeout, c.idle);
        const auto started = std::chrono::steady_clock::now();
        auto r = get(*client, server.base_url() + c.path, p);
        if (c.times_out) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "timed out");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "xxxxxxxx");
        }
    }
    // The client still works after abandoned exchanges.
    auto after = get(*client, server.base_url() + "/quick");
    ASSERT_TRUE(after.has_value()) << after.error().display();
    EXPECT_EQ(after->body, "quick");
}

// A transfer that stops moving ends at its low-speed limit, long before the idle limit, whether
// it stops in the body or before the head; one that keeps moving is not cut.
TEST(HttpClient, ALowSpeedLimitEndsATransferThatStopsMoving) {
    StubServer server([](const StubRequest& r) {
        if (r.path == "/quick") return text(200, "quick");
        StubReply s = r.path == "/silent" ? StubReply{} : text(200, std::string(100, 'y'));
        if (r.path == "/silent")
            s.never_answer = true;
        else
            s.stall_after = 10;
        return s;
    });
    auto client = make_client();
    const HttpPolicy p = make_policy("t", HttpTimeout::no_limit(), 60s);
    for (const char* path : {"/stall", "/silent", "/quick"}) {
        SCOPED_TRACE(path);
        HttpRequest request = HttpRequest::post(server.base_url() + path, std::string(512, 'u'));
        request.low_speed = HttpRequest::LowSpeed{.bytes_per_second = 100, .seconds = 1};
        const auto started = std::chrono::steady_clock::now();
        auto r = run_awaitable(quarn_storage::http::send(*client, p, std::move(request)));
        if (std::string_view(path) == "/quick") {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(r->body, "quick");
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
}

TEST(HttpClient, DeadlineEndsABodyThatIsNeverIdle) {
    // One byte every 50 ms: never idle for the 5 s idle limit, and the head comes at once.
    StubServer server([](const StubRequest&) {
        StubReply r = text(200, std::string(200, 'd'));
        r.framing = Framing::Chunked;
        r.piece = 1;
        r.gap = 50ms;
        return r;
    });
    auto client = make_client();
    HttpPolicy p = make_policy("t", HttpTimeout::head(5s), 5s);
    // Long enough for some of the body to arrive on a loaded machine; the whole body takes 10 s.
    p.deadline = 1500ms;
    auto started = std::chrono::steady_clock::now();
    auto whole = get(*client, server.base_url() + "/", p);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().display(), "timed out");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);

    started = std::chrono::steady_clock::now();
    auto head = run_awaitable(
        quarn_storage::http::stream(*client, p, HttpRequest::get(server.base_url() + "/")));
    ASSERT_TRUE(head.has_value()) << head.error().display();
    std::string body;
    for (;;) {
        auto next = run_awaitable(head->body->chunk());
        if (!next) {
            EXPECT_TRUE(next.error().is_timeout()) << next.error().display();
            break;
        }
        ASSERT_TRUE(*next) << "the body ended before the deadline";
        body += **next;
    }
    EXPECT_FALSE(body.empty());
    EXPECT_LT(body.size(), 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

} // namespace
} // namespace http_client_test
