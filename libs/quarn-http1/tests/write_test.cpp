// The message heads the hand-written peers write, byte for byte, and the exchange of the loopback
// clients against a real listener: a reply read whole, a connection refused, a listener that
// closes before answering, a reply past the caps.
#include "quarn_http1/client.hpp"
#include "quarn_http1/write.hpp"
#include "quarn_test/loopback.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace write_test {
namespace {

using namespace quarn_http1;
using namespace std::chrono_literals;
using socket::Clock;

TEST(Http1Write, HeadsAreWrittenAsGiven) {
    Fields fields{{"Host", "127.0.0.1:9"}, {"Content-Type", "application/json"}};
    frame(fields, 2, true, Spelling::Title);
    EXPECT_EQ(request_head("POST", "/v1/ipc/x", fields) + "{}",
              "POST /v1/ipc/x HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Type: application/json\r\n"
              "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    Fields lower{{"allow", "POST"}};
    frame(lower, 0, false);
    EXPECT_EQ(response_head(405, lower),
              "HTTP/1.1 405 Method Not Allowed\r\nallow: POST\r\ncontent-length: 0\r\n\r\n");
    Fields closing;
    frame(closing, 12, true);
    EXPECT_EQ(response_head(206, closing),
              "HTTP/1.1 206 Partial Content\r\ncontent-length: 12\r\nconnection: close\r\n\r\n");
    EXPECT_EQ(response_head(100, {}), "HTTP/1.1 100 Continue\r\n\r\n");
    // A status without a reason phrase here keeps the space before the (empty) phrase, which
    // a status line must have.
    EXPECT_EQ(response_head(599, {}), "HTTP/1.1 599 \r\n\r\n");
}

// The heads a server writes in place: its route's fields, then the framing ones, in the spelling
// and order its peers read.
TEST(Http1Write, ResponseHeadsWrittenInPlace) {
    const LengthField one(1), two(2), four(4), none(0), big(18446744073709551615u);
    const FieldView challenge{"Proxy-Authenticate", "Basic realm=\"wevo\""};
    const FieldView typed{"Content-Type", "audio/wav"};
    const Fields json{{"content-type", "application/json"}, {"cache-control", "no-store"}};
    struct Case {
        const char* what;
        Version version;
        Status status;
        Fields fields;
        std::vector<FieldView> views; // written after `fields`
        std::string_view expected;
    };
    const Case cases[] = {
        {"HTTP/1.1 kept alive: no connection field",
         Version::Http11,
         {200, "OK"},
         json,
         {two.view()},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncache-control: no-store\r\n"
         "Content-Length: 2\r\n\r\n"},
        {"HTTP/1.1 closing",
         Version::Http11,
         {200, "OK"},
         json,
         {*connection_field(Version::Http11, false), two.view()},
         "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncache-control: no-store\r\n"
         "Connection: close\r\nContent-Length: 2\r\n\r\n"},
        {"HTTP/1.0 kept alive",
         Version::Http10,
         {200, "OK"},
         json,
         {*connection_field(Version::Http10, true), two.view()},
         "HTTP/1.0 200 OK\r\ncontent-type: application/json\r\ncache-control: no-store\r\n"
         "Connection: keep-alive\r\nContent-Length: 2\r\n\r\n"},
        {"HTTP/1.0 closing: no connection field",
         Version::Http10,
         {404, "Not Found"},
         {},
         {none.view()},
         "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
        {"the interim answer to an expected body",
         Version::Http11,
         {100, reason(100)},
         {},
         {},
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"the proxy's challenge",
         Version::Http11,
         {407, reason(407)},
         {},
         {challenge, none.view(), close_field()},
         "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"wevo\"\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n"},
        {"the proxy's answer",
         Version::Http11,
         {206, reason(206)},
         {{"Content-Range", "bytes 10-13/100"}},
         {typed, four.view(), close_field()},
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-13/100\r\n"
         "Content-Type: audio/wav\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
        {"a reason the caller's serializer gives",
         Version::Http11,
         {599, "<unknown-status>"},
         {{"x-a", ""}},
         {one.view(Spelling::Lower), close_field(Spelling::Lower)},
         "HTTP/1.1 599 <unknown-status>\r\nx-a: \r\ncontent-length: 1\r\nconnection: "
         "close\r\n\r\n"},
        {"the longest length",
         Version::Http11,
         {200, "OK"},
         {},
         {big.view()},
         "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n"},
        {"a code past three digits", Version::Http11, {1000, ""}, {}, {}, "HTTP/1.1 1000 \r\n\r\n"},
    };
    // One buffer for every head, as a connection keeps it: what a longer head left never shows.
    std::string out(400, '#');
    for (const auto& c : cases) {
        write_response_head(out, c.version, c.status, c.fields, c.views);
        EXPECT_EQ(out, c.expected) << c.what;
        // The same fields given as views write the same bytes.
        std::vector<FieldView> all;
        for (const auto& [name, value] : c.fields)
            all.push_back({name, value});
        std::string viewed = "left over";
        write_response_head(viewed, c.version, c.status, all, c.views);
        EXPECT_EQ(viewed, c.expected) << c.what;
    }
    // Nothing to say for the version's own default.
    EXPECT_FALSE(connection_field(Version::Http11, true));
    EXPECT_FALSE(connection_field(Version::Http10, false));
}

TEST(Http1Write, StatusTexts) {
    const std::pair<unsigned, std::string_view> cases[] = {
        {200, "200 OK"},
        {202, "202 Accepted"},
        {204, "204 No Content"},
        {206, "206 Partial Content"},
        {401, "401 Unauthorized"},
        {410, "410 Gone"},
        {413, "413 Payload Too Large"},
        {416, "416 Range Not Satisfiable"},
        {429, "429 Too Many Requests"},
        {431, "431 Request Header Fields Too Large"},
        {407, "407 Proxy Authentication Required"},
        {422, "422 Unprocessable Entity"},
        {505, "505 HTTP Version Not Supported"},
        {511, "511 Network Authentication Required"},
        {418, "418"},
        {599, "599"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(status_text(status), text);
}

// A listener on loopback whose one connection is answered by `answer` (given the request's
// bytes as far as the first empty line).
struct Listener {
    int fd = -1;
    sockaddr_in address{};
    std::thread thread;
    template <class F> explicit Listener(F answer) {
        fd = quarn_test::bind_loopback(0, {.listen = true});
        if (fd < 0) throw std::runtime_error("no listener");
        address = quarn_test::loopback_address(quarn_test::bound_port(fd));
        thread = std::thread([this, answer] {
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (got.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<std::size_t>(n));
            }
            const std::string reply = answer(got);
            (void)socket::send_all(c, reply, Clock::now() + 10s);
            ::close(c);
        });
    }
    ~Listener() {
        thread.join();
        ::close(fd);
    }
    const sockaddr* at() const { return reinterpret_cast<const sockaddr*>(&address); }
};

TEST(Http1Client, AnExchangeReadsOneBoundedReply) {
    std::string asked;
    {
        Listener l([&](const std::string& request) {
            asked = request;
            return std::string("HTTP/1.1 200 OK\r\nx-a: 1\r\ncontent-length: 2\r\n\r\n{}");
        });
        auto reply = client::exchange(l.at(), sizeof l.address,
                                      "GET /x HTTP/1.1\r\nhost: h\r\n\r\n", {}, Clock::now() + 10s);
        ASSERT_TRUE(reply) << reply.error().failure.text();
        EXPECT_EQ(reply->head.status, 200u);
        EXPECT_EQ(*reply->head.first("x-a"), "1");
        EXPECT_EQ(reply->body, "{}");
    }
    EXPECT_EQ(asked, "GET /x HTTP/1.1\r\nhost: h\r\n\r\n");
    {
        // Past the body cap.
        Listener l([](const std::string&) {
            return std::string("HTTP/1.1 200 OK\r\ncontent-length: 20\r\n\r\n") +
                   std::string(20, 'b');
        });
        auto reply = client::exchange(l.at(), sizeof l.address, "GET / HTTP/1.1\r\n\r\n",
                                      Limits{.body = 10}, Clock::now() + 10s);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().stage, client::Failure::Stage::Read);
        EXPECT_EQ(reply.error().failure.kind, socket::Failure::Kind::Http);
        EXPECT_EQ(reply.error().failure.error, Error::BodyTooLarge);
    }
    {
        // Closed without a reply.
        Listener l([](const std::string&) { return std::string(); });
        auto reply = client::exchange(l.at(), sizeof l.address, "GET / HTTP/1.1\r\n\r\n", {},
                                      Clock::now() + 10s);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().stage, client::Failure::Stage::Read);
        EXPECT_EQ(reply.error().failure.kind, socket::Failure::Kind::Closed);
    }
    // Nobody listens: refused at the connection.
    const sockaddr_in gone = quarn_test::loopback_address(quarn_test::refused_port());
    auto refused = client::exchange(reinterpret_cast<const sockaddr*>(&gone), sizeof gone,
                                    "GET / HTTP/1.1\r\n\r\n", {}, Clock::now() + 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, client::Failure::Stage::Connect);
    EXPECT_EQ(refused.error().failure.errno_value, ECONNREFUSED);
}

} // namespace
} // namespace write_test
