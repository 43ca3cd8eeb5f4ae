// The media routes behind the server's guard: a failing route answered, and bodies streamed in
// pieces that keep the connection only when they arrive whole.
#include "quarn_core_test/support.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace quarn_core::server::server_ipc_test {
namespace {

using test::request_text;

struct FakeMedia : MediaRoutes {
    bool claims(std::string_view path) const override { return path.starts_with("/v1/media/"); }
    boost::asio::awaitable<Response> handle(Request request) override {
        if (request.path == "/v1/media/track/boom") throw std::runtime_error("decoder exploded");
        Response r;
        r.status = 206;
        r.set("content-type", "audio/wav");
        r.body = "RIFF" + request.path;
        co_return r;
    }
};

TEST(MediaRoutes, ServedBehindTheGuardAndAFailingRouteIsAnswered) {
    test::Runtime rt;
    test::LogCapture log;
    test::TestServer server(rt, CoreConfig{}, nullptr, std::make_shared<FakeMedia>());
    const std::string H = server.host();
    auto get = [&](std::string path, bool with_token) {
        std::vector<std::pair<std::string, std::string>> h{{"host", H},
                                                           {"origin", "wevo://localhost"}};
        if (with_token) h.emplace_back("authorization", "Bearer " + server.token());
        test::RawClient c(server.port());
        return c.roundtrip(request_text("GET", path, h));
    };
    EXPECT_EQ(get("/v1/media/track/01h", false).status, 401u);
    auto ok = get("/v1/media/track/01h", true);
    EXPECT_EQ(ok.status, 206u);
    EXPECT_EQ(ok.body, "RIFF/v1/media/track/01h");
    EXPECT_EQ(ok.header_or("access-control-allow-origin"), "wevo://localhost");
    auto boom = get("/v1/media/track/boom", true);
    EXPECT_EQ(boom.status, 500u);
    EXPECT_EQ(boom.body, R"({"ok":false,"error":"internal error"})");
    auto errors = log.at(tracing::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "route failed: decoder exploded");
    EXPECT_EQ(errors[0].fields.at("path"), "/v1/media/track/boom");
    EXPECT_EQ(get("/v1/health", false).status, 200u);
}

// A body streamed in pieces, as the media routes send files.
struct Pieces : BodyStream {
    std::vector<std::string> pieces;
    bool fail_at_end = false;
    std::size_t next_piece = 0;
    boost::asio::awaitable<std::expected<std::string, std::error_code>> next() override {
        if (next_piece < pieces.size()) co_return pieces[next_piece++];
        if (fail_at_end) co_return std::unexpected(std::make_error_code(std::errc::io_error));
        co_return std::string();
    }
};

struct StreamingMedia : MediaRoutes {
    bool claims(std::string_view path) const override { return path.starts_with("/v1/media/"); }
    boost::asio::awaitable<Response> handle(Request request) override {
        Response r;
        r.declared_length = true;
        auto stream = std::make_shared<Pieces>();
        if (request.path == "/v1/media/full") {
            stream->pieces = {std::string(70000, 'a'), "bc", std::string(30000, 'd')};
            r.set("content-length", "100002");
        } else if (request.path == "/v1/media/short") {
            stream->pieces = {std::string(40, 's')};
            r.set("content-length", "100");
        } else if (request.path == "/v1/media/fail") {
            stream->pieces = {std::string(10, 'f')};
            stream->fail_at_end = true;
            r.set("content-length", "100");
        } else { // a reply without a body whose length is the file's (HEAD)
            r.set("content-length", "1000");
            co_return r;
        }
        r.status = 206;
        r.stream = std::move(stream);
        co_return r;
    }
};

TEST(MediaRoutes, StreamedBodiesKeepTheConnectionOnlyWhenWhole) {
    test::Runtime rt;
    test::TestServer server(rt, CoreConfig{}, nullptr, std::make_shared<StreamingMedia>());
    auto request = [&](std::string_view method, std::string path) {
        return request_text(
            method, path, {{"host", server.host()}, {"authorization", "Bearer " + server.token()}});
    };
    test::RawClient c(server.port());
    auto full = c.roundtrip(request("GET", "/v1/media/full"));
    EXPECT_EQ(full.status, 206u);
    EXPECT_EQ(full.header_or("content-length"), "100002");
    EXPECT_EQ(full.header_or("transfer-encoding"), "<none>");
    EXPECT_EQ(full.body, std::string(70000, 'a') + "bc" + std::string(30000, 'd'));
    // The same connection carries a HEAD reply whose length is not its body's.
    c.send(request("HEAD", "/v1/media/head"));
    auto head = c.read(/*head_request=*/true);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header_or("content-length"), "1000");
    EXPECT_EQ(c.roundtrip(request("GET", "/v1/media/full")).body.size(), 100002u);

    // A body that ends short of its length, or fails, ends the connection after what it had.
    for (const char* path : {"/v1/media/short", "/v1/media/fail"}) {
        test::RawClient cut(server.port());
        cut.send(request("GET", path));
        auto reply = cut.read();
        EXPECT_EQ(reply.status, 206u) << path;
        EXPECT_EQ(reply.body.size(), std::string_view(path) == "/v1/media/short" ? 40u : 10u)
            << path;
        EXPECT_TRUE(cut.at_eof()) << path;
    }
}

} // namespace
} // namespace quarn_core::server::server_ipc_test
