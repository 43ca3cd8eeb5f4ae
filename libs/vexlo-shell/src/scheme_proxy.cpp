#include "vexlo_shell/scheme_proxy.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_http1/reader.hpp"
#include "quarn_http1/write.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/fd.hpp"
#include "vexlo_shell/core_start.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

#include <openssl/evp.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace vexlo_shell::scheme_proxy {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using quarn_json::ascii::lowercase;

namespace {

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kSlice = 64 * 1024;

void set_timeouts(int fd, int receive_seconds, int send_seconds) {
    timeval rcv{receive_seconds, 0};
    timeval snd{send_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string base64(std::string_view text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// An answer that goes unsent closes the body descriptor it owns.
void drop_body(SchemeResponse& r) {
    const quarn_storage::UniqueFd dropped(std::exchange(r.body_fd, -1));
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// An answer without a body, after which the connection ends.
std::string empty_answer(unsigned status, std::span<const quarn_http1::FieldView> extra = {}) {
    std::vector<quarn_http1::FieldView> fields(extra.begin(), extra.end());
    const quarn_http1::LengthField none(0);
    fields.push_back(none.view());
    fields.push_back(quarn_http1::close_field());
    std::string out;
    quarn_http1::write_response_head(out, quarn_http1::Version::Http11,
                                     {status, quarn_http1::reason(status)}, fields);
    return out;
}

// The status line and headers of a handler's answer; the body's length is the handler's
// "content-length" when it gave one (a HEAD answer has no body but the GET's length).
std::string answer_head(const SchemeResponse& r) {
    std::vector<quarn_http1::FieldView> fields;
    fields.reserve(r.headers.size() + 3);
    bool typed = false, sized = false;
    for (const auto& [k, v] : r.headers) {
        const std::string name = lowercase(k);
        if (name == "connection" || name == "transfer-encoding" || name == "keep-alive") continue;
        if (k.empty() || has_line_break(k) || has_line_break(v)) continue;
        typed = typed || name == "content-type";
        sized = sized || name == "content-length";
        fields.push_back({k, v});
    }
    if (!typed && !r.content_type.empty() && !has_line_break(r.content_type))
        fields.push_back({"Content-Type", r.content_type});
    std::optional<quarn_http1::LengthField> length;
    if (!sized) {
        if (r.body_fd < 0)
            length.emplace(r.body.size());
        else if (r.body_length >= 0)
            length.emplace(static_cast<std::uint64_t>(r.body_length));
    }
    if (length) fields.push_back(length->view());
    fields.push_back(quarn_http1::close_field());
    std::string head;
    quarn_http1::write_response_head(head, quarn_http1::Version::Http11,
                                     {r.status, quarn_http1::reason(r.status)}, fields);
    return head;
}

} // namespace

std::string loopback_host(std::string_view scheme) {
    return lowercase(scheme) + ".localhost";
}

struct SchemeProxy::State {
    std::map<std::string, std::string> hosts; // loopback host -> scheme name
    Dispatch dispatch;
    Limits limits;
    quarn_storage::UniqueFd listener;
    std::uint16_t port = 0;
    std::string user = "wevo";
    std::string password;
    std::string credential; // base64 of "user:password", as the Basic scheme sends it
    std::thread acceptor;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    // A connection waits for its request's head, then for the handler's answer, then sends the
    // body. A stop shuts the sockets of the first and last kind; the others are told by `changed`.
    enum class Phase { Head, Answer, Body };
    struct Open {
        int fd;
        Phase phase;
    };
    std::map<std::uint64_t, Open> open; // by arrival: the first is the oldest
    std::uint64_t next = 0;

    void accept_loop(const std::shared_ptr<State>& self);
    void serve(const std::shared_ptr<State>& self, std::uint64_t id, int fd);
    std::optional<std::string> scheme_of(std::string_view target) const;
    bool authorised(const http::request_parser<http::empty_body>::value_type& req) const;
    void enter(std::uint64_t id, Phase phase) {
        if (auto it = open.find(id); it != open.end()) it->second.phase = phase;
    }
    void closed(std::uint64_t id) {
        std::lock_guard lock(mutex);
        open.erase(id);
        changed.notify_all();
    }
};

void SchemeProxy::State::accept_loop(const std::shared_ptr<State>& self) {
    for (;;) {
        quarn_storage::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            const int error = errno;
            std::unique_lock lock(mutex);
            if (stopping || error == EBADF || error == EINVAL) return;
            if (error == EINTR || error == ECONNABORTED) continue;
            // Out of descriptors or memory: back off instead of spinning on the same error.
            changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return stopping; });
            continue;
        }
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            if (open.size() >= limits.connections) {
                // Shed the oldest connection still waiting for its request; with none, this one.
                auto idle = std::find_if(open.begin(), open.end(), [](const auto& e) {
                    return e.second.phase == Phase::Head;
                });
                if (idle == open.end()) continue;
                ::shutdown(idle->second.fd, SHUT_RDWR);
                idle->second.phase = Phase::Answer; // shed once
            }
            id = next++;
            open.emplace(id, Open{fd.get(), Phase::Head});
        }
        try {
            std::thread([self, id, raw = fd.get()] { self->serve(self, id, raw); }).detach();
            (void)fd.release(); // the connection's thread has it
        } catch (const std::system_error&) {
            closed(id);
        }
    }
}

std::optional<std::string> SchemeProxy::State::scheme_of(std::string_view target) const {
    auto uri = boost::urls::parse_uri(target);
    if (!uri || lowercase(uri->scheme()) != "http" || !uri->has_authority()) return std::nullopt;
    auto it = hosts.find(lowercase(uri->encoded_host()));
    if (it == hosts.end()) return std::nullopt;
    return it->second;
}

bool SchemeProxy::State::authorised(
    const http::request_parser<http::empty_body>::value_type& req) const {
    auto field = req.find(http::field::proxy_authorization);
    if (field == req.end()) return false;
    std::string_view value(field->value().data(), field->value().size());
    const auto space = value.find(' ');
    if (space == std::string_view::npos || lowercase(value.substr(0, space)) != "basic")
        return false;
    value.remove_prefix(space + 1);
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ')
        value.remove_suffix(1);
    return quarn_contract::digest::same_secret(value, credential);
}

void SchemeProxy::State::serve(const std::shared_ptr<State>& self, std::uint64_t id, int raw_fd) {
    set_timeouts(raw_fd, limits.header_seconds, limits.send_seconds);
    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    {
        quarn_storage::UniqueFd owned(raw_fd);
        socket.assign(tcp::v4(), raw_fd, ec);
        if (ec) {
            closed(id);
            return;
        }
        (void)owned.release(); // the socket has it
    }
    // Forgotten before the socket closes the descriptor, so a stop never shuts a reused number.
    struct Forget {
        State* state;
        std::uint64_t id;
        ~Forget() { state->closed(id); }
    } forget{this, id};
    const int fd = raw_fd;

    // The head goes through the program's one HTTP/1.1 reader first, whose rules decide which
    // heads are taken (a folded field or a transfer coding other than one "chunked" is refused
    // as every server of the program refuses it); the library then reads the fields passed on.
    std::string head_bytes;
    quarn_http1::Reader screen(quarn_http1::Side::Request, {.head = kHeadLimit});
    std::array<char, 4096> chunk;
    while (screen.phase() == quarn_http1::Phase::Head) {
        const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // ended, or no head within the head's time
        const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        head_bytes.append(got.substr(0, screen.feed(got)));
        if (const auto refused = screen.error()) {
            if (const auto status = quarn_http1::refusal_status(*refused))
                send_all(fd, empty_answer(*status));
            return;
        }
    }
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeadLimit);
    parser.put(boost::asio::buffer(head_bytes), ec);
    if (ec || !parser.is_header_done()) {
        send_all(fd, empty_answer(400));
        return;
    }
    {
        std::lock_guard lock(mutex);
        enter(id, Phase::Answer);
    }
    const auto& req = parser.get();
    if (!authorised(req)) {
        const quarn_http1::FieldView challenge{"Proxy-Authenticate", "Basic realm=\"wevo\""};
        send_all(fd, empty_answer(407, std::span(&challenge, 1)));
        return;
    }
    const std::string_view target(req.target().data(), req.target().size());
    const auto scheme = scheme_of(target);
    if (!scheme) {
        send_all(fd, empty_answer(404));
        return;
    }

    SchemeRequest request;
    request.uri = std::string(target);
    request.method = std::string(req.method_string());
    if (auto uri = boost::urls::parse_uri(target))
        request.path = uri->encoded_path().empty() ? "/" : std::string(uri->encoded_path());
    for (const auto& f : req) {
        const std::string name = lowercase(f.name_string());
        if (name.starts_with("proxy-") || name == "connection" || name == "keep-alive") continue;
        request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }

    // The handler's answer, taken once under the proxy's lock; one that comes after the wait gave
    // up is dropped, and its body descriptor with it.
    struct Slot {
        std::optional<SchemeResponse> response;
        bool abandoned = false;
    };
    auto slot = std::make_shared<Slot>();
    Responder respond = [self, slot](SchemeResponse r) {
        std::lock_guard lock(self->mutex);
        if (slot->response || slot->abandoned) {
            drop_body(r);
            return;
        }
        slot->response = std::move(r);
        self->changed.notify_all();
    };
    const bool head = request.method == "HEAD";
    dispatch(*scheme, std::move(request), std::move(respond));

    std::optional<SchemeResponse> answer;
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(limits.answer_seconds),
                         [&] { return slot->response.has_value() || stopping; });
        answer = std::exchange(slot->response, std::nullopt);
        slot->abandoned = true;
        if (stopping && answer) {
            drop_body(*answer);
            answer.reset();
        }
        // Without an answer the 504 goes out still in the answer phase, which a stop leaves
        // open: the stop is what produced it, and shutting the socket first would lose it.
        if (answer) enter(id, Phase::Body);
    }
    if (!answer) {
        send_all(fd, empty_answer(504));
        return;
    }
    const quarn_storage::UniqueFd body_fd(answer->body_fd);
    const bool bodiless = head || answer->status == 204 || answer->status == 304;
    if (!send_all(fd, answer_head(*answer)) || bodiless) return;
    if (!body_fd) {
        send_all(fd, answer->body);
        return;
    }
    // Streamed until the body ends, the web view goes away (or the proxy stops and shuts its
    // socket), or no slice arrives within the answer time.
    std::array<char, kSlice> slice;
    for (;;) {
        pollfd watch[2] = {{body_fd.get(), POLLIN, 0}, {fd, POLLRDHUP, 0}};
        const int ready = ::poll(watch, 2, limits.answer_seconds * 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (watch[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
        const ssize_t n = ::read(body_fd.get(), slice.data(), slice.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        if (!send_all(fd, std::string_view(slice.data(), static_cast<std::size_t>(n)))) return;
    }
}

std::expected<std::unique_ptr<SchemeProxy>, std::error_code>
SchemeProxy::start(std::vector<std::string> schemes, Dispatch dispatch, Limits limits) {
    auto listener = core_start::reserve_loopback();
    if (!listener) return std::unexpected(listener.error());
    auto state = std::make_shared<State>();
    for (const auto& s : schemes)
        state->hosts.emplace(loopback_host(s), s);
    state->dispatch = std::move(dispatch);
    state->limits = limits;
    state->port = listener->port();
    state->listener = quarn_storage::UniqueFd(listener->release());
    state->password = core_start::new_token();
    state->credential = base64(state->user + ":" + state->password);
    try {
        state->acceptor = std::thread([state] { state->accept_loop(state); });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return std::unique_ptr<SchemeProxy>(new SchemeProxy(std::move(state)));
}

SchemeProxy::SchemeProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}

SchemeProxy::~SchemeProxy() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }
    ::shutdown(state_->listener.get(), SHUT_RDWR);
    state_->acceptor.join();
    std::unique_lock lock(state_->mutex);
    for (const auto& [id, conn] : state_->open)
        if (conn.phase != State::Phase::Answer) ::shutdown(conn.fd, SHUT_RDWR);
    state_->changed.wait(lock, [&] { return state_->open.empty(); });
}

std::uint16_t SchemeProxy::port() const {
    return state_->port;
}
const std::string& SchemeProxy::user() const {
    return state_->user;
}
const std::string& SchemeProxy::password() const {
    return state_->password;
}

} // namespace vexlo_shell::scheme_proxy
