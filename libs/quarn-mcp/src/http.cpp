#include "quarn_mcp/http.hpp"

#include "quarn_mcp/session_token.hpp"

#include "quarn_http1/host.hpp"
#include "quarn_http1/reader.hpp"
#include "quarn_http1/socket.hpp"
#include "quarn_http1/target.hpp"
#include "quarn_http1/unique_fd.hpp"
#include "quarn_http1/write.hpp"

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
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

namespace quarn_mcp::http {

namespace {

namespace http1 = quarn_http1;
using Clock = std::chrono::steady_clock;
using http_guard::Headers;

// What one local client can hold: a few connections, each bounded in time.
constexpr std::size_t kMaxConnections = 32;
// The first request's head, and a later one's once its first byte has come.
constexpr std::chrono::seconds kHeaderDeadline{10};
// A whole request, from its first byte to the end of its body.
constexpr std::chrono::seconds kRequestDeadline{30};
constexpr std::chrono::seconds kKeepAliveIdle{30};
constexpr std::chrono::seconds kWriteDeadline{10};
// A stop waits this long for the requests in progress; one still held then (a Core call that
// has not come back) is left to end with the process, which ends within a few seconds of its
// signal whatever it waits for.
constexpr std::chrono::seconds kStopDrain{3};

constexpr http1::Limits kRequestLimits{
    .head = 64 * 1024, .fields = 100, .chunk_line = 1024, .trailer = 4 * 1024, .body = kBodyLimit};

constexpr std::array<std::string_view, 3> kProtocolVersions{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

// No byte waits to be read on the socket (or the peer has gone).
bool nothing_waiting(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// The open connections, so that a full server sheds what does not serve and a stopping server
// closes the idle ones and waits for the rest. A newcomer sheds the connection idle longest, else
// the one that has been reading its request longest: an honest client on this machine sends its
// request at once and is soon served, so clients that drip their requests cannot keep it out.
class Connections {
public:
    enum class State : std::uint8_t { Idle, Reading, Serving };
    struct Entry {
        http1::UniqueFd fd;
        State state;
        Clock::time_point since;
        bool shed = false;
    };
    using Handle = std::list<Entry>::iterator;

    // None when the server is full and nothing can be shed; the connection is closed then.
    std::optional<Handle> add(http1::UniqueFd fd) {
        std::lock_guard lock(mutex_);
        if (entries_.size() - shed_ >= kMaxConnections) {
            auto idle = entries_.end(), reading = entries_.end();
            const auto older = [](auto it, auto than, auto end) {
                return than == end || it->since < than->since;
            };
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                if (it->shed || it->state == State::Serving) continue;
                // A request whose bytes have come is not idle, though its thread has not read
                // them yet (a newcomer's, say).
                if (it->state == State::Idle && nothing_waiting(it->fd.get())) {
                    if (older(it, idle, entries_.end())) idle = it;
                } else if (older(it, reading, entries_.end())) {
                    reading = it;
                }
            }
            const auto victim = idle != entries_.end() ? idle : reading;
            if (victim == entries_.end()) return std::nullopt;
            ::shutdown(victim->fd.get(), SHUT_RDWR);
            victim->shed = true;
            ++shed_;
        }
        return entries_.insert(entries_.end(), Entry{std::move(fd), State::Idle, Clock::now()});
    }
    // False when the server is stopping and the connection would wait idle: it then closes.
    bool set(Handle h, State state) {
        std::lock_guard lock(mutex_);
        if (state == State::Idle && stopping_) return false;
        h->state = state;
        h->since = Clock::now();
        return true;
    }
    void remove(Handle h) {
        std::lock_guard lock(mutex_);
        if (h->shed) --shed_;
        entries_.erase(h);
        if (entries_.empty()) drained_.notify_all();
    }
    // How many connections are still open once `limit` has passed (none: all closed in time).
    std::size_t stop_and_wait(Clock::duration limit) {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        for (auto& e : entries_)
            if (e.state == State::Idle) ::shutdown(e.fd.get(), SHUT_RDWR);
        drained_.wait_for(lock, limit, [&] { return entries_.empty(); });
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    std::list<Entry> entries_;
    std::size_t shed_ = 0;
    bool stopping_ = false;
};

Headers headers_of(const http1::Head& head) {
    Headers out;
    out.reserve(head.fields.size());
    for (const auto& f : head.fields)
        out.emplace_back(f.name, f.value);
    return out;
}

class Connection {
public:
    Connection(int fd, std::uint16_t port, std::shared_ptr<Connections> all,
               Connections::Handle handle)
        : stream_(fd), port_(port), all_(std::move(all)), handle_(handle) {}

    void run(const HttpState& state) {
        using State = Connections::State;
        http1::Reader reader(http1::Side::Request, kRequestLimits);
        bool first = true;
        for (;;) {
            if (!all_->set(handle_, State::Idle)) break;
            const bool arrived =
                stream_.wait_for_message(Clock::now() + (first ? kHeaderDeadline : kKeepAliveIdle));
            if (!arrived) break;
            all_->set(handle_, State::Reading);
            first = false;
            reader.reset();
            const auto started = Clock::now();
            const auto request_end = started + kRequestDeadline;
            auto head = stream_.read_until(reader, http1::Phase::Body, started + kHeaderDeadline);
            if (!head) {
                refuse_unreadable(head.error());
                break;
            }
            const auto headers = headers_of(reader.head());
            const bool keep_alive = reader.head().keep_alive();
            if (reader.head().first("transfer-encoding")) {
                send(Response{501, {}, {}}, false);
                break;
            }
            // A target naming another host is refused as every server of the program refuses it.
            if (http1::check_target(reader.head().method, reader.head().target, port_)) {
                send(Response{400, {}, {}}, false);
                break;
            }
            if (reader.declared_too_large()) {
                send(Response{413, {}, {}}, false);
                break;
            }
            // What the head alone decides is answered without waiting for any of the body: it
            // is taken only when it came with the head, else the connection ends after the
            // answer.
            auto here = stream_.take_received(reader, http1::Phase::Done);
            const bool whole = here && *here;
            auto refused = refusal(state, reader.head(), headers, whole ? reader.body() : "");
            if (refused) {
                if (!send(*refused, keep_alive && whole) || !keep_alive || !whole) break;
                continue;
            }
            if (!whole) {
                if (const auto* expect = reader.head().first("expect");
                    expect && quarn_json::ascii::iequals(*expect, "100-continue") &&
                    !write_all(http1::response_head(100, {})))
                    break;
                auto body = stream_.read_until(reader, http1::Phase::Done, request_end);
                if (!body) {
                    refuse_unreadable(body.error());
                    break;
                }
            }
            all_->set(handle_, State::Serving);
            const auto response = answer_mcp(state, reader.body());
            if (!send(response, keep_alive) || !keep_alive) break;
        }
        all_->remove(handle_);
    }

private:
    // The Host rule and the route's own refusals, in their order.
    std::optional<Response> refusal(const HttpState& state, const http1::Head& head,
                                    const Headers& headers, std::string_view body) const {
        if (head.count("host") != 1 || !http1::loopback_host(*head.first("host"), port_))
            return rpc_error(403, "Host not allowed");
        // A target that names this server in absolute form asks for the same path.
        return refuse_from_head(state, head.method, http1::target_path(head.target), headers, body);
    }

    // A request that could not be read is answered when its bytes broke a rule; one that timed
    // out or was cut off is not.
    void refuse_unreadable(const http1::socket::Failure& f) {
        if (f.kind != http1::socket::Failure::Kind::Http) return;
        if (const auto status = http1::refusal_status(f.error))
            send(Response{*status, {}, {}}, false);
    }

    bool write_all(std::string_view bytes) {
        return http1::socket::send_all(stream_.fd(), bytes, Clock::now() + kWriteDeadline)
            .has_value();
    }

    bool send(const Response& r, bool keep_alive) {
        http1::Fields fields(r.headers.begin(), r.headers.end());
        http1::frame(fields, r.body.size(), !keep_alive);
        std::string out = http1::response_head(r.status, fields);
        out += r.body;
        return write_all(out);
    }

    http1::socket::Stream stream_;
    std::uint16_t port_;
    std::shared_ptr<Connections> all_;
    Connections::Handle handle_;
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

std::optional<Response> refuse_from_head(const HttpState& state, std::string_view method,
                                         std::string_view path, const Headers& headers,
                                         std::string_view body) {
    if (path != "/mcp") return Response{404, {}, {}};
    if (method == "GET" || method == "DELETE") return method_not_allowed();
    if (method != "POST") return Response{405, {}, {}};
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
    return std::nullopt;
}

Response answer_mcp(const HttpState& state, std::string_view body) {
    if (!quarn_json::utf8::is_valid(body)) return rpc_error(400, "Body is not UTF-8");
    auto reply = state.server.handle_text(body);
    if (!reply) return Response{202, {}, {}};
    return Response{200, {{"content-type", "application/json"}}, quarn_json::to_string(*reply)};
}

Response route(const HttpState& state, std::string_view method, std::string_view path,
               const Headers& headers, std::string_view body) {
    if (auto refused = refuse_from_head(state, method, path, headers, body)) return *refused;
    return answer_mcp(state, body);
}

Response post_mcp(const HttpState& state, const Headers& headers, std::string_view body) {
    return route(state, "POST", "/mcp", headers, body);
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
    http1::UniqueFd owned_listener(
        ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int listener = owned_listener.get();
    if (!owned_listener)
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
        return std::unexpected(HttpError{HttpError::Kind::Bind, shown, std::strerror(err)});
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
        const int err = errno;
        return std::unexpected(HttpError{HttpError::Kind::Serve, shown, std::strerror(err)});
    }
    const std::uint16_t bound_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    const std::string listening =
        "quarn-mcp listening on http://" + address_text(address, bound_port) + "/mcp\n";
    std::fwrite(listening.data(), 1, listening.size(), stderr);
    std::fflush(stderr);

    // Shared with the connections' threads, which a stop may leave behind.
    const auto state = std::make_shared<const HttpState>(router(server, token));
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
        http1::UniqueFd accepted(
            ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!accepted) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors or memory: back off instead of spinning, still stoppable.
            pollfd wait{shutdown_fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) > 0) break;
            continue;
        }
        const int fd = accepted.get();
        auto handle = connections->add(std::move(accepted));
        if (!handle) continue;
        std::thread([fd, bound_port, connections, h = *handle, state] {
            Connection(fd, bound_port, connections, h).run(*state);
        }).detach();
    }
    // No newcomer waits in the backlog while the open connections finish.
    (void)owned_listener.close();
    if (const auto left = connections->stop_and_wait(kStopDrain); left != 0) {
        const std::string line = "quarn-mcp: " + std::to_string(left) +
                                 " request(s) still in progress after " +
                                 std::to_string(kStopDrain.count()) + " s; stopping without them\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    if (failure) return std::unexpected(*failure);
    return {};
}

} // namespace quarn_mcp::http
