// The HTTP client's size limits on the wire: the body cap, oversized heads, trailers and a chunk
// line that never ends.
#include "http_client_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http_client_test {
namespace {

TEST(HttpClient, SizeCapOnTheWire) {
    const std::string body(1000, 'x');
    for (Framing framing : {Framing::Length, Framing::Chunked, Framing::Close}) {
        StubServer server([&](const StubRequest&) {
            StubReply r = text(200, body);
            r.framing = framing;
            r.piece = 100;
            return r;
        });
        auto client = make_client();
        for (const auto& [cap, ok] : {std::pair<std::uint64_t, bool>{1000, true}, {999, false}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(framing)) + " cap " + std::to_string(cap));
            HttpPolicy p = kPlain;
            p.max_bytes = cap;
            auto r = get(*client, server.base_url() + "/", p);
            if (ok) {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                EXPECT_EQ(r->body, body);
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().display(), "response too large");
            }
        }
    }
}

TEST(HttpClient, OversizedResponseHeadersAreCutOff) {
    // A reply whose head has `lines` header lines of 1,000 bytes each.
    auto head_of = [](int lines) {
        std::string raw = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < lines; ++i)
            raw += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
        return raw + "Content-Length: 2\r\n\r\nok";
    };
    // One line far longer than libcurl buffers (its length makes no difference past that), and
    // many lines that each fit but add up past the cap.
    const std::string long_line = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4 << 20, 'a') +
                                  "\r\nContent-Length: 2\r\n\r\nok";
    const std::string many_lines = head_of(400);
    const std::string within = head_of(200);

    for (const std::string* raw : {&long_line, &many_lines}) {
        for (const auto& policy : {kPlain, kFollow}) {
            StubServer server([raw](const StubRequest&) {
                StubReply reply;
                reply.raw = *raw;
                return reply;
            });
            auto client = make_client();
            auto r = get(*client, server.base_url() + "/", policy);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), "response headers too large");
        }
    }
    StubServer server([&](const StubRequest&) {
        StubReply reply;
        reply.raw = within;
        return reply;
    });
    auto client = make_client();
    auto r = get(*client, server.base_url() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "ok");
    EXPECT_EQ(r->headers.size(), 201u);
}

TEST(HttpClient, TrailersCountAndAreCutOffWithOrWithoutACap) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    const std::string line = "X-Flood: " + std::string(1000, 't') + "\r\n";
    StubServer server([&](const StubRequest& r) {
        StubReply reply;
        reply.raw = head;
        if (r.path == "/few") {
            *reply.raw += line + line + "\r\n";
        } else {
            reply.raw_repeat = line; // trailers without end
        }
        return reply;
    });
    auto client = make_client();
    // Cut off by the trailer bound, or with a small cap by the count of every byte received;
    // the total limit only bounds the test.
    for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), {1000}}) {
        SCOPED_TRACE(cap ? "cap" : "no cap");
        HttpPolicy p = make_policy("t", HttpTimeout::total(8s));
        p.max_bytes = cap;
        const auto started = std::chrono::steady_clock::now();
        auto r = get(*client, server.base_url() + "/flood", p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "response too large");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
    // A few trailers pass, and the client still works.
    HttpPolicy capped = kPlain;
    capped.max_bytes = 3;
    auto few = get(*client, server.base_url() + "/few", capped);
    ASSERT_TRUE(few.has_value()) << few.error().display();
    EXPECT_EQ(few->body, "abc");
}

TEST(HttpClient, AChunkLineWithoutEndIsCutOffBySizeNotByTime) {
    // A chunk size followed by an extension that never ends: no body byte ever arrives.
    StubServer server([](const StubRequest& r) {
        StubReply reply;
        reply.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5;name=";
        if (r.path == "/long") {
            // Long extensions that do end pass.
            *reply.raw += std::string(8 * 1024, 'v') + "\r\nhello\r\n0;x=y\r\n\r\n";
        } else {
            reply.raw_repeat = std::string(4096, 'e');
        }
        return reply;
    });
    auto client = make_client();
    // Idle limit and deadline far beyond what the refusal needs; they only bound the test.
    for (const std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>(), {1 << 20}}) {
        SCOPED_TRACE(cap ? "cap" : "no cap");
        HttpPolicy p = make_policy("t", HttpTimeout::no_limit(), 20s);
        p.deadline = 20s;
        p.max_bytes = cap;
        const auto started = std::chrono::steady_clock::now();
        auto r = get(*client, server.base_url() + "/endless", p);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "response too large");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    auto ended = get(*client, server.base_url() + "/long");
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
    EXPECT_EQ(ended->body, "abchello");
}

} // namespace
} // namespace http_client_test
