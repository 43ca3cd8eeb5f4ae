#include "vexlo_protocol/loopback_http.hpp"

#include "quarn_http1/client.hpp"
#include "quarn_http1/write.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vexlo_protocol::loopback_http {

namespace {

namespace http1 = quarn_http1;
using Clock = std::chrono::steady_clock;

// A sibling answers with a small JSON envelope; this leaves room for any honest one.
constexpr http1::Limits kReplyLimits{
    .head = 16 * 1024, .fields = 64, .chunk_line = 1024, .trailer = 4 * 1024, .body = 1024 * 1024};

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
    http1::Fields fields{{"host", "127.0.0.1:" + std::to_string(port)},
                         {"content-type", "application/json"}};
    http1::frame(fields, body.size(), true);
    fields.insert(fields.end(), headers.begin(), headers.end());
    std::string request = http1::request_head("POST", target, fields);
    request.append(body);
    using Stage = http1::client::Failure::Stage;
    auto got = http1::client::exchange(reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                       request, kReplyLimits, deadline);
    if (!got)
        return std::unexpected(got.error().stage == Stage::Read ? failure_text(got.error().failure)
                                                                : got.error().failure.text());
    Reply reply;
    reply.status = got->head.status;
    for (auto& f : got->head.fields)
        reply.headers.emplace_back(std::move(f.name), std::move(f.value));
    reply.body = std::move(got->body);
    return reply;
}

} // namespace vexlo_protocol::loopback_http
