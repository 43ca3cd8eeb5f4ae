#include "vexlo_protocol/loopback_http.hpp"

#include "quarn_http1/reader.hpp"
#include "quarn_http1/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace vexlo_protocol::loopback_http {

namespace {

namespace http1 = quarn_http1;
using Clock = std::chrono::steady_clock;

// A sibling answers with a small JSON envelope; this leaves room for any honest one.
constexpr http1::Limits kReplyLimits{
    .head = 16 * 1024, .fields = 64, .chunk_line = 1024, .trailer = 4 * 1024, .body = 1024 * 1024};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string failure_text(const http1::socket::Failure& f) {
    using Kind = http1::socket::Failure::Kind;
    switch (f.kind) {
    case Kind::Closed:
        return "connection closed before the reply";
    case Kind::CutShort:
        return "reply cut short";
    case Kind::TimedOut:
    case Kind::Io:
        return f.text();
    case Kind::Http:
        break;
    }
    switch (f.error) {
    case http1::Error::HeadTooLarge:
    case http1::Error::TooManyFields:
    case http1::Error::BodyTooLarge:
        return "reply too large";
    case http1::Error::BadChunk:
    case http1::Error::ChunkLineTooLong:
    case http1::Error::TrailerTooLarge:
        return "malformed chunked body";
    case http1::Error::BadLength:
    case http1::Error::RepeatedLength:
    case http1::Error::LengthAndChunked:
        return "bad content-length";
    default:
        return "not an HTTP reply";
    }
}

} // namespace

const std::string* Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::expected<Reply, std::string>
post(std::uint16_t port, std::string_view target,
     const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto connected =
        http1::socket::connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline);
    if (!connected) return std::unexpected(connected.error().text());
    Fd s{*connected};
    std::string request =
        "POST " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
        "\r\ncontent-type: application/json\r\n" +
        "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n";
    for (const auto& [n, v] : headers)
        request += n + ": " + v + "\r\n";
    request += "\r\n";
    request.append(body);
    if (auto sent = http1::socket::send_all(s.fd, request, deadline); !sent)
        return std::unexpected(sent.error().text());

    http1::Reader reader(http1::Side::Response, kReplyLimits);
    http1::socket::Stream stream(s.fd);
    if (auto read = stream.read_until(reader, http1::Phase::Done, deadline); !read)
        return std::unexpected(failure_text(read.error()));
    Reply reply;
    reply.status = reader.head().status;
    for (const auto& f : reader.head().fields)
        reply.headers.emplace_back(f.name, f.value);
    reply.body = reader.take_body();
    return reply;
}

} // namespace vexlo_protocol::loopback_http
