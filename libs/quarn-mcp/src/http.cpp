#include "quarn_mcp/http.hpp"

#include "quarn_mcp/core_client.hpp"
#include "quarn_mcp/session_token.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace quarn_mcp::http {

namespace {

using Clock = std::chrono::steady_clock;
using http_guard::Headers;

// What one local client can hold: a few connections, each bounded in time.
constexpr std::size_t kMaxConnections = 32;
constexpr std::chrono::seconds kHeaderDeadline{10};
constexpr std::chrono::seconds kBodyIdle{10};
constexpr std::chrono::seconds kKeepAliveIdle{30};
constexpr std::size_t kHeaderLimit = 64 * 1024;

constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

// The open connections, so that a full server sheds its oldest idle one and a stopping server
// closes the idle ones and waits for the rest.
class Connections {
public:
    struct Entry {
        int fd;
        bool idle;
        Clock::time_point since;
    };
    using Handle = std::list<Entry>::iterator;

    // None when the server is full and no connection is idle.
    std::optional<Handle> add(int fd) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kMaxConnections) {
            auto oldest = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->idle && (oldest == entries_.end() || it->since < oldest->since))
                    oldest = it;
            if (oldest == entries_.end()) return std::nullopt;
            ::shutdown(oldest->fd, SHUT_RDWR);
            oldest->idle = false; // shed once
        }
        return entries_.insert(entries_.end(), Entry{fd, false, Clock::now()});
    }
    // False when the server is stopping: the connection then closes instead of waiting.
    bool set_idle(Handle h, bool idle) {
        std::lock_guard lock(mutex_);
        if (idle && stopping_) return false;
        h->idle = idle;
        h->since = Clock::now();
        return true;
    }
    void remove(Handle h) {
        std::lock_guard lock(mutex_);
        ::close(h->fd);
        entries_.erase(h);
        if (entries_.empty()) drained_.notify_all();
    }
    void stop_and_wait() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (auto& e : entries_)
            if (e.idle) ::shutdown(e.fd, SHUT_RDWR);
        drained_.wait(lock, [&] { return entries_.empty(); });
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    std::list<Entry> entries_;
    bool stopping_ = false;
};

struct Request {
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
    bool keep_alive = true;
};

enum class ReadEnd : std::uint8_t { Closed, TimedOut, Malformed, TooLarge, Unsupported };

class Connection {
public:
    Connection(int fd, std::shared_ptr<Connections> all, Connections::Handle handle)
        : fd_(fd), all_(std::move(all)), handle_(handle) {}

    void run(const HttpState& state) {
        bool first = true;
        for (;;) {
            if (!all_->set_idle(handle_, true)) break;
            const bool arrived = wait_readable(first ? kHeaderDeadline : kKeepAliveIdle);
            all_->set_idle(handle_, false);
            if (!arrived) break;
            first = false;
            auto request = read_request();
            if (!request) {
                if (request.error() == ReadEnd::TooLarge)
                    send(Response{413, {}, {}}, false);
                else if (request.error() == ReadEnd::Malformed)
                    send(Response{400, {}, {}}, false);
                else if (request.error() == ReadEnd::Unsupported)
                    send(Response{501, {}, {}}, false);
                break;
            }
            auto response =
                route(state, request->method, request->path, request->headers, request->body);
            if (!send(response, request->keep_alive) || !request->keep_alive) break;
        }
        all_->remove(handle_);
    }

private:
    bool wait_readable(std::chrono::milliseconds within) {
        return !buffer_.empty() || wait_readable_raw(within);
    }

    // More bytes within the time: false at the end of the stream, a failure or the deadline.
    bool fill(std::chrono::milliseconds within) {
        if (!wait_readable_raw(within)) return false;
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }
    bool wait_readable_raw(std::chrono::milliseconds within) {
        const auto end = Clock::now() + within;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n > 0) return true;
            if (n < 0 && errno != EINTR) return false;
        }
    }

    std::expected<Request, ReadEnd> read_request() {
        const auto head_end_at = Clock::now() + kHeaderDeadline;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > kHeaderLimit) return std::unexpected(ReadEnd::Malformed);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(head_end_at - Clock::now());
            if (left.count() <= 0 || !fill(left))
                return std::unexpected(buffer_.empty() ? ReadEnd::Closed : ReadEnd::TimedOut);
        }
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        Request r;
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        if (sp1 == std::string::npos || sp2 == sp1) return std::unexpected(ReadEnd::Malformed);
        r.method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const std::string version = line.substr(sp2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0")
            return std::unexpected(ReadEnd::Malformed);
        r.path = target.substr(0, target.find('?'));
        std::size_t at = line_end;
        while (at != std::string::npos && at < head.size()) {
            const auto next = head.find("\r\n", at + 2);
            const std::string h =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            at = next;
            const auto colon = h.find(':');
            if (colon == std::string::npos || colon == 0)
                return std::unexpected(ReadEnd::Malformed);
            std::string_view value(h);
            value.remove_prefix(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            r.headers.emplace_back(quarn_json::ascii::lowercase(h.substr(0, colon)),
                                   std::string(value));
        }
        const auto* connection = http_guard::first_header(r.headers, "connection");
        const std::string conn = connection ? quarn_json::ascii::lowercase(*connection) : "";
        r.keep_alive = version == "HTTP/1.1" ? conn.find("close") == std::string::npos
                                             : conn.find("keep-alive") != std::string::npos;
        if (http_guard::first_header(r.headers, "transfer-encoding"))
            return std::unexpected(ReadEnd::Unsupported);
        std::size_t length = 0;
        if (const auto* cl = http_guard::first_header(r.headers, "content-length")) {
            const auto res = std::from_chars(cl->data(), cl->data() + cl->size(), length);
            if (res.ec != std::errc{} || res.ptr != cl->data() + cl->size())
                return std::unexpected(ReadEnd::Malformed);
        }
        if (length > kBodyLimit) return std::unexpected(ReadEnd::TooLarge);
        if (const auto* expect = http_guard::first_header(r.headers, "expect");
            expect && quarn_json::ascii::iequals(*expect, "100-continue") &&
            buffer_.size() < length)
            write_all("HTTP/1.1 100 Continue\r\n\r\n");
        while (buffer_.size() < length)
            if (!fill(kBodyIdle)) return std::unexpected(ReadEnd::TimedOut);
        r.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return r;
    }

    bool write_all(std::string_view bytes) {
        std::size_t done = 0;
        const auto end = Clock::now() + kBodyIdle;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                if (left.count() <= 0) return false;
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, static_cast<int>(left.count()));
                continue;
            }
            return false;
        }
        return true;
    }

    bool send(const Response& r, bool keep_alive) {
        std::string out = "HTTP/1.1 " + core_client::status_text(r.status) + "\r\n";
        for (const auto& [name, value] : r.headers)
            out += name + ": " + value + "\r\n";
        out += "content-length: " + std::to_string(r.body.size()) + "\r\n";
        if (!keep_alive) out += "connection: close\r\n";
        out += "\r\n";
        out += r.body;
        return write_all(out);
    }

    int fd_;
    std::shared_ptr<Connections> all_;
    Connections::Handle handle_;
    std::string buffer_;
};

bool loopback_address(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string address_text(const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

} // namespace

std::string HttpError::display() const {
    switch (kind) {
    case Kind::NotLoopback:
        return "refusing to bind " + address + ": the MCP server only listens on loopback";
    case Kind::TokenTooShort:
        return "token must be at least " + std::to_string(session_token::kMinTokenBytes) + " bytes";
    case Kind::Bind:
        return "could not bind " + address + ": " + error;
    case Kind::Serve:
        break;
    }
    return "server failed: " + error;
}

Response rpc_error(unsigned status, std::string_view message) {
    quarn_json::Object error;
    error.emplace("code", -32600);
    error.emplace("message", message);
    quarn_json::Object body;
    body.emplace("jsonrpc", "2.0");
    body.emplace("id", nullptr);
    body.emplace("error", std::move(error));
    return Response{status,
                    {{"content-type", "application/json"}},
                    quarn_json::to_string(quarn_json::Value(std::move(body)))};
}

Response method_not_allowed() {
    return Response{405, {{"allow", "POST"}}, {}};
}

HttpState router(const protocol::McpServer& server, const std::string& token) {
    return HttpState{server.with_audit_secret(token).with_transport(audit::Transport::Http),
                     std::make_shared<const std::string>(token)};
}

Response route(const HttpState& state, std::string_view method, std::string_view path,
               const Headers& headers, std::string_view body) {
    if (path != "/mcp") return Response{404, {}, {}};
    if (method == "POST") return post_mcp(state, headers, body);
    if (method == "GET" || method == "DELETE") return method_not_allowed();
    return Response{405, {}, {}};
}

Response post_mcp(const HttpState& state, const Headers& headers, std::string_view body) {
    if (const auto* origin = http_guard::first_header(headers, "origin"))
        if (!http_guard::visible_ascii(*origin) || !http_guard::origin_allowed(*origin))
            return rpc_error(403, "Origin not allowed");
    const std::string presented = http_guard::presented_token(headers);
    if (!http_guard::constant_time_eq(presented, *state.token)) {
        state.server.audit_unauthorized(body, !presented.empty());
        auto refused = rpc_error(401, "Unauthorized");
        refused.headers.emplace_back("www-authenticate", "Bearer");
        return refused;
    }
    if (const auto* version = http_guard::first_header(headers, "mcp-protocol-version")) {
        bool known = false;
        for (auto v : kProtocolVersions)
            known = known || *version == v;
        if (!known) return rpc_error(400, "Unsupported MCP-Protocol-Version");
    }
    if (!quarn_json::utf8::is_valid(body)) return rpc_error(400, "Body is not UTF-8");
    auto reply = state.server.handle_text(body);
    if (!reply) return Response{202, {}, {}};
    return Response{200, {{"content-type", "application/json"}}, quarn_json::to_string(*reply)};
}

std::expected<void, HttpError> serve_http_until(const protocol::McpServer& server,
                                                const std::string& token,
                                                const std::string& address, std::uint16_t port,
                                                int shutdown_fd) {
    const std::string shown = address_text(address, port);
    if (!loopback_address(address))
        return std::unexpected(HttpError{HttpError::Kind::NotLoopback, shown, {}});
    if (token.size() < session_token::kMinTokenBytes)
        return std::unexpected(HttpError{HttpError::Kind::TokenTooShort, shown, {}});
    const bool v6 = address.find(':') != std::string::npos;
    const int listener =
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0)
        return std::unexpected(HttpError{HttpError::Kind::Bind, shown, std::strerror(errno)});
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 64) != 0) {
        const int err = errno;
        ::close(listener);
        return std::unexpected(HttpError{HttpError::Kind::Bind, shown, std::strerror(err)});
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
        const int err = errno;
        ::close(listener);
        return std::unexpected(HttpError{HttpError::Kind::Serve, shown, std::strerror(err)});
    }
    const std::uint16_t bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const std::string listening =
        "quarn-mcp listening on http://" + address_text(address, bound_port) + "/mcp\n";
    std::fwrite(listening.data(), 1, listening.size(), stderr);
    std::fflush(stderr);

    const HttpState state = router(server, token);
    auto connections = std::make_shared<Connections>();
    std::optional<HttpError> failure;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {shutdown_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            failure = HttpError{HttpError::Kind::Serve, shown, std::strerror(errno)};
            break;
        }
        if (fds[1].revents != 0) break;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: back off instead of spinning, still stoppable.
            pollfd wait{shutdown_fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) > 0) break;
            continue;
        }
        auto handle = connections->add(fd);
        if (!handle) {
            ::close(fd);
            continue;
        }
        std::thread([fd, connections, h = *handle, &state] {
            Connection(fd, connections, h).run(state);
        }).detach();
    }
    ::close(listener);
    connections->stop_and_wait();
    if (failure) return std::unexpected(*failure);
    return {};
}

} // namespace quarn_mcp::http
