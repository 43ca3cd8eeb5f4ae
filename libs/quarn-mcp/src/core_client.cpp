#include "quarn_mcp/core_client.hpp"

#include "quarn_contract/envelope.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace quarn_mcp::core_client {

namespace {

using Clock = std::chrono::steady_clock;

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

// The socket closes with the object, on every path.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

int remaining_ms(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the socket is ready for `events`, or the deadline passes (false).
bool wait_ready(int fd, short events, Clock::time_point end) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int ms = remaining_ms(end);
        if (ms == 0) return false;
        const int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true; // the following call reports the error
    }
}

std::string no_reply_text(std::chrono::milliseconds deadline) {
    return "no reply within " + std::to_string(deadline.count()) + " ms";
}

// Reads an HTTP/1.1 response (length-framed, chunked, or up to the close) within the deadline.
class ResponseReader {
public:
    ResponseReader(int fd, Clock::time_point end, std::chrono::milliseconds deadline)
        : fd_(fd), end_(end), deadline_(deadline) {}

    std::expected<HttpReply, SendError> read() {
        std::size_t head_end = 0;
        for (;;) {
            head_end = buffer_.find("\r\n\r\n");
            if (head_end != std::string::npos) break;
            if (buffer_.size() > 64 * 1024) return fail("the reply's header is too large");
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) return fail("the connection closed before a reply");
        }
        const std::string head = buffer_.substr(0, head_end);
        buffer_.erase(0, head_end + 4);
        HttpReply reply;
        // "HTTP/1.1 200 OK"
        if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return fail("malformed reply");
        const auto code = head.substr(9, 3);
        if (std::from_chars(code.data(), code.data() + 3, reply.status).ec != std::errc{})
            return fail("malformed reply");
        std::optional<std::size_t> length;
        bool chunked = false;
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = quarn_json::ascii::lowercase(line.substr(0, colon));
            std::string_view value(line);
            value.remove_prefix(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            if (name == "content-length") {
                std::size_t n = 0;
                if (std::from_chars(value.data(), value.data() + value.size(), n).ec != std::errc{})
                    return fail("malformed reply length");
                length = n;
            } else if (name == "transfer-encoding") {
                chunked = quarn_json::ascii::lowercase(std::string(value)).find("chunked") !=
                          std::string::npos;
            }
        }
        auto body = chunked ? read_chunked() : read_body(length);
        if (!body) return std::unexpected(body.error());
        reply.body = std::move(*body);
        return reply;
    }

private:
    static std::unexpected<SendError> fail(std::string text) {
        return std::unexpected(SendError{false, std::move(text)});
    }

    // More bytes into the buffer: true, or false at the end of the stream.
    std::expected<bool, SendError> fill() {
        if (!wait_ready(fd_, POLLIN, end_)) return fail(no_reply_text(deadline_));
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n == 0) return false;
            if (errno == EINTR) continue;
            return fail(std::string("reading the reply failed: ") + std::strerror(errno));
        }
    }

    std::expected<std::string, SendError> read_body(std::optional<std::size_t> length) {
        if (length && *length > kReplyBodyLimit) return fail("the reply is too large");
        while (!length || buffer_.size() < *length) {
            if (buffer_.size() > kReplyBodyLimit) return fail("the reply is too large");
            auto more = fill();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (length) return fail("the connection closed inside the reply");
                break;
            }
        }
        if (length) buffer_.resize(*length);
        return std::move(buffer_);
    }

    std::expected<std::string, SendError> read_chunked() {
        std::string body;
        for (;;) {
            std::size_t line_end;
            while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
                if (buffer_.size() > 1024) return fail("malformed chunk");
                auto more = fill();
                if (!more) return std::unexpected(more.error());
                if (!*more) return fail("the connection closed inside the reply");
            }
            std::size_t size = 0;
            const auto r = std::from_chars(buffer_.data(), buffer_.data() + line_end, size, 16);
            if (r.ec != std::errc{}) return fail("malformed chunk");
            buffer_.erase(0, line_end + 2);
            if (size > kReplyBodyLimit || body.size() + size > kReplyBodyLimit)
                return fail("the reply is too large");
            while (buffer_.size() < size + 2) {
                auto more = fill();
                if (!more) return std::unexpected(more.error());
                if (!*more) return fail("the connection closed inside the reply");
            }
            if (size == 0) return body;
            body.append(buffer_, 0, size);
            buffer_.erase(0, size + 2);
        }
    }

    int fd_;
    Clock::time_point end_;
    std::chrono::milliseconds deadline_;
    std::string buffer_;
};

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

std::string status_text(unsigned status) {
    static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {415, "Unsupported Media Type"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    std::string out = std::to_string(status);
    for (const auto& [code, reason] : kReasons)
        if (code == status) {
            out += ' ';
            out += reason;
        }
    return out;
}

CoreResult read_envelope(const HttpReply& reply) {
    auto parsed = quarn_json::parse(reply.body);
    if (!parsed)
        return std::unexpected(CoreCallError::unreachable("HTTP " + status_text(reply.status) +
                                                          " with a non-JSON body"));
    return decode_envelope(*parsed);
}

std::expected<HttpReply, SendError> post(const LoopbackUrl& base, std::string_view channel,
                                         std::string_view token, std::string_view body,
                                         std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    // "localhost" is this machine's own loopback address; no name service is asked.
    const bool v6 = base.host.find(':') != std::string::npos;
    Socket s;
    s.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0)
        return std::unexpected(SendError{false, std::string("socket: ") + std::strerror(errno)});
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
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
        if (errno != EINPROGRESS)
            return std::unexpected(
                SendError{true, std::string("connection failed: ") + std::strerror(errno)});
        if (!wait_ready(s.fd, POLLOUT, end))
            return std::unexpected(SendError{false, no_reply_text(deadline)});
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            return std::unexpected(
                SendError{true, std::string("connection failed: ") + std::strerror(err)});
    }
    std::string request =
        "POST " + base.path + "/v1/ipc/" + std::string(channel) +
        " HTTP/1.1\r\nHost: " + base.authority + "\r\nAuthorization: Bearer " + std::string(token) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    request += body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(s.fd, POLLOUT, end))
                return std::unexpected(SendError{false, no_reply_text(deadline)});
            continue;
        }
        return std::unexpected(
            SendError{false, std::string("sending the request failed: ") + std::strerror(errno)});
    }
    return ResponseReader(s.fd, end, deadline).read();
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
