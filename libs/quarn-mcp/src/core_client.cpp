#include "quarn_mcp/core_client.hpp"

#include "quarn_contract/envelope.hpp"
#include "quarn_http1/client.hpp"
#include "quarn_http1/write.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>

namespace quarn_mcp::core_client {

namespace {

namespace http1 = quarn_http1;
using Clock = std::chrono::steady_clock;

constexpr http1::Limits kReplyLimits{.head = 64 * 1024,
                                     .fields = 100,
                                     .chunk_line = 1024,
                                     .trailer = 4 * 1024,
                                     .body = kReplyBodyLimit};

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/')
        s.remove_suffix(1);
    return s;
}

bool loopback_host(std::string_view host) {
    if (quarn_json::ascii::iequals(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

std::string no_reply_text(std::chrono::milliseconds deadline) {
    return "no reply within " + std::to_string(deadline.count()) + " ms";
}

// What the bounded reader's refusal of a reply is called here.
std::string reply_fault(http1::Error e) {
    switch (e) {
    case http1::Error::HeadTooLarge:
    case http1::Error::TooManyFields:
        return "the reply's header is too large";
    case http1::Error::BadLength:
    case http1::Error::RepeatedLength:
    case http1::Error::LengthAndChunked:
        return "malformed reply length";
    case http1::Error::BadChunk:
    case http1::Error::ChunkLineTooLong:
    case http1::Error::TrailerTooLarge:
        return "malformed chunk";
    case http1::Error::BodyTooLarge:
        return "the reply is too large";
    case http1::Error::CutShort:
        return "the connection closed inside the reply";
    default:
        return "malformed reply";
    }
}

SendError read_failure(const http1::socket::Failure& f, std::chrono::milliseconds deadline) {
    using Kind = http1::socket::Failure::Kind;
    switch (f.kind) {
    case Kind::Closed:
        return SendError{false, "the connection closed before a reply"};
    case Kind::CutShort:
        return SendError{false, "the connection closed inside the reply"};
    case Kind::TimedOut:
        return SendError{false, no_reply_text(deadline)};
    case Kind::Io:
        return SendError{false, "reading the reply failed: " + f.text()};
    case Kind::Http:
        break;
    }
    return SendError{false, reply_fault(f.error)};
}

} // namespace

std::string CoreCallError::display() const {
    switch (kind) {
    case Kind::ChannelError:
        return detail;
    case Kind::Unreachable:
        return "Quarn Core is unreachable: " + detail;
    case Kind::NotConnected:
        break;
    }
    return "Open Quarn and turn on Agent connections";
}

bool valid_channel_name(std::string_view channel) {
    if (channel.empty() || channel.size() > 128) return false;
    for (char c : channel)
        if (!quarn_json::ascii::is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_')
            return false;
    return true;
}

std::optional<LoopbackUrl> parse_loopback_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() ||
        !quarn_json::ascii::iequals(url.substr(0, kScheme.size()), kScheme))
        return std::nullopt;
    url.remove_prefix(kScheme.size());
    const auto path_at = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, path_at);
    std::string_view path = path_at == std::string_view::npos ? "" : url.substr(path_at);
    if (!path.empty() && path.front() != '/') return std::nullopt; // a query or fragment
    if (path.find_first_of("?# ") != std::string_view::npos) return std::nullopt;
    // User information is refused: the Core's address never carries any.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    LoopbackUrl out;
    out.authority = std::string(authority);
    std::string_view port_text;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        out.host = std::string(authority.substr(1, close - 1));
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
        in6_addr v6{};
        if (::inet_pton(AF_INET6, out.host.c_str(), &v6) != 1) return std::nullopt;
    } else {
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (!port_text.empty()) {
        unsigned port = 0;
        const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (r.ec != std::errc{} || r.ptr != port_text.data() + port_text.size() || port > 65535)
            return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    if (!loopback_host(out.host)) return std::nullopt;
    out.path = std::string(trim_slashes(path));
    return out;
}

CoreResult decode_envelope(const quarn_json::Value& value) {
    if (!value.is_object())
        return std::unexpected(CoreCallError::unreachable("IpcResult: expected an object"));
    const auto& o = value.get_object();
    const auto* ok = o.if_contains("ok");
    if (!ok || !ok->is_bool())
        return std::unexpected(CoreCallError::unreachable("IpcResult: `ok` must be a boolean"));
    if (ok->get_bool()) {
        const auto* data = o.if_contains("data");
        return data ? *data : quarn_json::Value(nullptr);
    }
    const auto* error = o.if_contains("error");
    if (!error || !error->is_string())
        return std::unexpected(CoreCallError::unreachable("IpcResult: `error` must be a string"));
    return std::unexpected(CoreCallError::channel(std::string(error->get_string())));
}

CoreResult read_envelope(const HttpReply& reply) {
    auto parsed = quarn_json::parse(reply.body);
    if (!parsed)
        return std::unexpected(CoreCallError::unreachable(
            "HTTP " + http1::status_text(reply.status) + " with a non-JSON body"));
    return decode_envelope(*parsed);
}

std::expected<HttpReply, SendError> post(const LoopbackUrl& base, std::string_view channel,
                                         std::string_view token, std::string_view body,
                                         std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    // "localhost" is this machine's own loopback address; no name service is asked.
    const bool v6 = base.host.find(':') != std::string::npos;
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(base.port);
        ::inet_pton(AF_INET6, base.host.c_str(), &a->sin6_addr);
        addr_len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(base.port);
        if (quarn_json::ascii::iequals(base.host, "localhost"))
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
            ::inet_pton(AF_INET, base.host.c_str(), &a->sin_addr);
        addr_len = sizeof *a;
    }
    http1::Fields fields{{"Host", base.authority},
                         {"Authorization", "Bearer " + std::string(token)},
                         {"Content-Type", "application/json"}};
    http1::frame(fields, body.size(), true, http1::Spelling::Title);
    std::string request =
        http1::request_head("POST", base.path + "/v1/ipc/" + std::string(channel), fields);
    request += body;
    using Stage = http1::client::Failure::Stage;
    auto reply = http1::client::exchange(reinterpret_cast<const sockaddr*>(&addr), addr_len,
                                         request, kReplyLimits, end);
    if (!reply) {
        const auto& [stage, f] = reply.error();
        if (stage != Stage::Read && f.kind == http1::socket::Failure::Kind::TimedOut)
            return std::unexpected(SendError{false, no_reply_text(deadline)});
        if (stage == Stage::Connect)
            return std::unexpected(SendError{true, "connection failed: " + f.text()});
        if (stage == Stage::Send)
            return std::unexpected(SendError{false, "sending the request failed: " + f.text()});
        return std::unexpected(read_failure(f, deadline));
    }
    return HttpReply{reply->head.status, std::move(reply->body)};
}

HttpCoreClient::HttpCoreClient(std::string base_url, std::string token,
                               std::chrono::milliseconds deadline)
    : base_url_(std::move(base_url)), token_(std::move(token)), deadline_(deadline) {}

CoreResult HttpCoreClient::call(std::string_view base_url, std::string_view token,
                                std::string_view channel, const quarn_json::Array& args,
                                std::chrono::milliseconds deadline, bool refused_is_not_connected) {
    if (!valid_channel_name(channel))
        return std::unexpected(
            CoreCallError::unreachable("invalid channel name: " + std::string(channel)));
    auto base = parse_loopback_url(trim_slashes(base_url));
    if (!base)
        return std::unexpected(
            CoreCallError::unreachable("the Core's address is not http on a loopback host"));
    const std::string body = quarn_json::to_string(quarn_json::Value(args));
    auto reply = post(*base, channel, token, body, deadline);
    if (!reply) {
        if (reply.error().connect_failed && refused_is_not_connected)
            return std::unexpected(CoreCallError::not_connected());
        return std::unexpected(CoreCallError::unreachable(std::move(reply.error().text)));
    }
    return read_envelope(*reply);
}

CoreResult HttpCoreClient::invoke(std::string_view channel, quarn_json::Array args) {
    return call(base_url_, token_, channel, args, deadline_, false);
}

std::vector<std::string> HttpCoreClient::secrets() {
    return {token_};
}

} // namespace quarn_mcp::core_client
