// The HTTP client's bodies in pieces: chunked decoding across every boundary, large bodies to a
// slow reader, a dropped stream, and many requests at once on one client.
#include "http_client_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace http_client_test {
namespace {

TEST(HttpClient, ChunkedBodiesAreDecodedAcrossEveryPieceBoundary) {
    // Framing written a byte at a time: every line and every chunk arrives split.
    const std::string framed = "4;a=b\r\nWiki\r\n6\r\npedia \r\nE\r\nin \r\n\r\nchunks.\r\n"
                               "0\r\nX-Trailer: t\r\n\r\n";
    StubServer server([&](const StubRequest&) {
        StubReply reply;
        reply.headers = {{"Transfer-Encoding", "chunked"}};
        reply.body = framed;
        reply.framing = Framing::Close; // the body as given, framing and all
        reply.piece = 1;
        return reply;
    });
    auto client = make_client();
    auto r = get(*client, server.base_url() + "/");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "Wikipedia in \r\n\r\nchunks.");
}

TEST(HttpClient, StreamsLargeBodiesPieceByPieceToASlowReader) {
    const std::string big = pattern_bytes(6 * 1024 * 1024, 11);
    StubServer server([&](const StubRequest&) {
        StubReply r = text(200, big);
        r.framing = Framing::Chunked;
        r.piece = 64 * 1024;
        return r;
    });
    auto client = make_client();
    auto received = run_awaitable([&]() -> asio::awaitable<std::string> {
        auto head = co_await quarn_storage::http::stream(*client, kPlain,
                                                         HttpRequest::get(server.base_url()));
        EXPECT_TRUE(head.has_value());
        if (!head) co_return std::string();
        std::string all;
        int pieces = 0;
        for (;;) {
            auto piece = co_await head->body->chunk();
            EXPECT_TRUE(piece.has_value());
            if (!piece || !*piece) break;
            all += **piece;
            // A slow reader: the transfer must pause rather than buffer everything.
            if (++pieces % 4 == 0) {
                asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return all;
    }());
    EXPECT_EQ(received.size(), big.size());
    EXPECT_TRUE(received == big);
}

TEST(HttpClient, DroppingAStreamAbandonsTheTransfer) {
    StubServer server([](const StubRequest& r) {
        if (r.path == "/endless") {
            StubReply s = text(200, std::string(50'000, 'z'));
            s.stall_after = 20'000;
            return s;
        }
        return text(200, "fine");
    });
    auto client = make_client();
    for (int i = 0; i < 3; ++i) {
        auto head = run_awaitable(quarn_storage::http::stream(
            *client, kPlain, HttpRequest::get(server.base_url() + "/endless")));
        ASSERT_TRUE(head.has_value());
        auto first = run_awaitable(head->body->chunk());
        ASSERT_TRUE(first.has_value());
    }
    auto r = get(*client, server.base_url() + "/fine");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->body, "fine");
}

TEST(HttpClient, ManyRequestsAtOnceOnOneClient) {
    StubServer server([](const StubRequest& r) {
        StubReply reply = text(200, "echo " + r.path);
        reply.gap = 20ms;
        return reply;
    });
    auto client = make_client();
    asio::io_context ctx;
    constexpr int kCount = 12;
    std::atomic<int> done{0};
    for (int i = 0; i < kCount; ++i) {
        asio::co_spawn(
            ctx,
            [&, i]() -> asio::awaitable<void> {
                const std::string path = "/n" + std::to_string(i);
                auto r = co_await quarn_storage::http::send(
                    *client, kPlain, HttpRequest::get(server.base_url() + path));
                EXPECT_TRUE(r.has_value());
                if (r) {
                    EXPECT_EQ(r->body, "echo " + path);
                }
                ++done;
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
    }
    ctx.run();
    EXPECT_EQ(done.load(), kCount);
}

} // namespace
} // namespace http_client_test
