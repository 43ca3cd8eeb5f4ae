// The bytes the server writes: every reply as the HTTP library's serializer would write it, and
// the interim answer to a client that waits to send its body.
#include "server_ipc_support.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>

namespace quarn_core::server::server_ipc_test {
namespace {

// One reply as it came off the socket: the head to its blank line, then as many body bytes as
// its content-length says.
std::string raw_reply(test::RawClient& c) {
    std::string bytes;
    boost::system::error_code ec;
    const std::size_t head_end =
        asio::read_until(c.socket(), asio::dynamic_buffer(bytes), "\r\n\r\n", ec);
    if (ec) throw std::runtime_error("no response head: " + ec.message());
    std::string lower = bytes.substr(0, head_end);
    for (char& ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos)
        length = std::stoul(lower.substr(at + 18));
    if (bytes.size() < head_end + length)
        asio::read(c.socket(), asio::dynamic_buffer(bytes),
                   asio::transfer_exactly(head_end + length - bytes.size()), ec);
    return bytes.substr(0, head_end + length);
}

// Every reply's bytes are what Beast's own serializer writes for the same status, fields and
// body once the message is kept alive (or not) and its payload prepared, as the server decides
// for each request.
TEST_F(IpcServer, ReplyBytesAreWhatTheSerializerWrites) {
    namespace http = boost::beast::http;
    const std::string host = "\r\nhost: " + server->host();
    const std::string bearer = "\r\nauthorization: Bearer " + server->token();
    const std::string json = "\r\ncontent-type: application/json\r\ncontent-length: 3\r\n\r\n[1]";
    struct Case {
        std::string request;
        bool keep_alive;
    } cases[] = {
        {"GET /v1/health HTTP/1.1" + host + "\r\n\r\n", true},
        {"GET /v1/health HTTP/1.1" + host + "\r\nconnection: close\r\n\r\n", false},
        {"GET /v1/health HTTP/1.0" + host + "\r\n\r\n", false},
        {"GET /v1/health HTTP/1.0" + host + "\r\nconnection: keep-alive\r\n\r\n", true},
        {"POST /v1/ipc/t:echo HTTP/1.1" + host + bearer + json, true},
        {"POST /v1/ipc/t:echo HTTP/1.0" + host + bearer + json, false},
        {"POST /v1/ipc/t:echo HTTP/1.1" + host + json, false},         // 401, its body left unread
        {"POST /v1/ipc/t:none HTTP/1.1" + host + bearer + json, true}, // unknown channel
        {"GET /v1/nowhere HTTP/1.1" + host + bearer + "\r\n\r\n", true}, // 404
        {"OPTIONS /v1/ipc/t:echo HTTP/1.1" + host + "\r\n\r\n", true},   // 405
        {"OPTIONS /v1/ipc/t:echo HTTP/1.1" + host +
             "\r\norigin: " + std::string(origin::kShellOrigins[0]) +
             "\r\naccess-control-request-method: POST\r\n\r\n",
         true}, // a preflight: 204, no body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
        test::RawClient client(server->port());
        client.send(c.request);
        const std::string got = raw_reply(client);

        http::response_parser<http::string_body> parser;
        parser.eager(true);
        boost::system::error_code ec;
        parser.put(asio::buffer(got), ec);
        ASSERT_FALSE(ec) << ec.message() << "\n" << got;
        const auto& seen = parser.get();
        http::response<http::string_body> expected{seen.result(), seen.version()};
        for (const auto& field : seen)
            if (field.name() != http::field::content_length &&
                field.name() != http::field::connection)
                expected.insert(field.name_string(), field.value());
        expected.body() = seen.body();
        expected.keep_alive(c.keep_alive);
        expected.prepare_payload();
        std::ostringstream serialized;
        serialized << expected;
        EXPECT_EQ(got, serialized.str());
    }
}

// A client that waits to be asked for its body is told to go on, in those bytes, before the
// body is read; an HTTP/1.0 client, which knows no interim answers, is not.
TEST_F(IpcServer, AnExpectedBodyIsAskedForOnlyOverHttp11) {
    const std::string head = "\r\nhost: " + server->host() + "\r\nauthorization: Bearer " +
                             server->token() +
                             "\r\ncontent-type: application/json\r\ncontent-length: 3"
                             "\r\nexpect: 100-continue\r\n\r\n";
    {
        test::RawClient client(server->port());
        client.send("POST /v1/ipc/t:echo HTTP/1.1" + head);
        EXPECT_EQ(raw_reply(client), "HTTP/1.1 100 Continue\r\n\r\n");
        client.send("[1]");
        const std::string reply = raw_reply(client);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_NE(reply.find(R"("n":1)"), std::string::npos) << reply;
    }
    {
        test::RawClient client(server->port());
        client.send("POST /v1/ipc/t:echo HTTP/1.0" + head + "[1]");
        const std::string reply = raw_reply(client);
        EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n")) << reply;
        EXPECT_NE(reply.find(R"("n":1)"), std::string::npos) << reply;
    }
}

} // namespace
} // namespace quarn_core::server::server_ipc_test
