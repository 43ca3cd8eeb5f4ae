#include "vexlo_shell/media.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/fd.hpp"
#include "vexlo_shell/threads.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace vexlo_shell::media {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using quarn_json::ascii::lowercase;

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        if (end > at) out.emplace_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool header_value_ok(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

constexpr std::array<std::string_view, 8> kCopied{
    "content-type",  "content-length",  "content-range",          "accept-ranges",
    "cache-control", "referrer-policy", "x-content-type-options", "last-modified"};

SchemeResponse empty_answer(unsigned status) {
    SchemeResponse r;
    r.status = status;
    r.content_type.clear();
    answer::cors(r.headers);
    r.headers.emplace_back("content-length", "0");
    return r;
}

// Bounds every blocking socket call so a stalled peer ends the request instead of a worker.
void set_timeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

constexpr int kCoreTimeoutSeconds = 30;
constexpr int kPageTimeoutSeconds = 60;
constexpr std::size_t kSlice = 64 * 1024;

} // namespace

std::optional<Split> split(std::string_view scheme, std::string_view uri) {
    const auto q = uri.find_first_of("?#");
    auto parsed = boost::urls::parse_uri(uri.substr(0, q));
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const std::string host = lowercase(parsed->encoded_host());
    auto segs = segments(parsed->encoded_path());
    if (host != "localhost" && host != std::string(scheme) + ".localhost")
        return Split{host, std::move(segs)};
    if (segs.empty()) return std::nullopt;
    Split s{lowercase(segs.front()), {}};
    s.rest.assign(segs.begin() + 1, segs.end());
    return s;
}

namespace answer {

void cors(Headers& headers) {
    headers.emplace_back("access-control-allow-origin", "*");
    headers.emplace_back("access-control-allow-headers", "range");
    headers.emplace_back("access-control-allow-methods", "GET, HEAD");
    headers.emplace_back("access-control-expose-headers",
                         "content-range, content-length, accept-ranges, content-type");
}

SchemeResponse not_found() {
    return empty_answer(404);
}

Headers copied(const Headers& core_headers) {
    Headers out;
    for (auto name : kCopied) {
        for (const auto& [k, v] : core_headers) {
            if (lowercase(k) != name) continue;
            if (header_value_ok(v)) out.emplace_back(std::string(name), v);
            break;
        }
    }
    return out;
}

} // namespace answer

std::optional<std::string>
forwardable_range(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [k, v] : headers) {
        if (lowercase(k) != "range") continue;
        for (unsigned char c : v)
            if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

void forward(const std::string& scheme, const SchemeRequest& request,
             const std::optional<core_start::CoreInfo>& core,
             const std::optional<std::string>& core_path, const Responder& respond,
             const WarnSink& warn) {
    if (!core || !core->url || !core->token || !core_path) return respond(answer::not_found());
    if (request.method == "OPTIONS") return respond(empty_answer(204));
    if (request.method != "GET" && request.method != "HEAD") return respond(empty_answer(405));

    auto fail = [&](std::string message, std::string key, std::string value) {
        warn(Warning{std::move(message), {{"scheme", scheme}, {std::move(key), std::move(value)}}});
        respond(answer::not_found());
    };
    auto base = boost::urls::parse_uri(*core->url);
    if (!base || !base->has_port())
        return fail("core media request failed", "error", "the Core address has no port");

    boost::asio::io_context io;
    tcp::socket socket(io);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none); // the body is streamed, never held
    const bool head = request.method == "HEAD";
    try {
        tcp::resolver resolver(io);
        auto endpoints =
            resolver.resolve(std::string(base->encoded_host()), std::string(base->port()));
        boost::asio::connect(socket, endpoints);
        set_timeouts(socket.native_handle(), kCoreTimeoutSeconds);
        http::request<http::empty_body> req{head ? http::verb::head : http::verb::get, *core_path,
                                            11};
        req.set(http::field::host,
                std::string(base->encoded_host()) + ":" + std::string(base->port()));
        req.set(http::field::authorization, "Bearer " + *core->token);
        req.set(http::field::connection, "close");
        if (auto range = forwardable_range(request.headers)) req.set(http::field::range, *range);
        http::write(socket, req);
        if (head) parser.skip(true);
        http::read_header(socket, buffer, parser);
    } catch (const std::exception& e) {
        return fail("core media request failed", "error", e.what());
    }

    const auto& res = parser.get();
    const unsigned status = res.result_int();
    if (status != 200 && status != 206 && status != 404 && status != 405 && status != 416)
        return fail("core refused a media request", "status", std::to_string(status));

    answer::Headers core_headers;
    for (const auto& f : res)
        core_headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    SchemeResponse out;
    out.status = status;
    out.content_type.clear();
    answer::cors(out.headers);
    for (auto& h : answer::copied(core_headers)) {
        if (h.first == "content-type") out.content_type = h.second;
        out.headers.push_back(std::move(h));
    }
    if (head || parser.is_done()) {
        respond(std::move(out));
        return;
    }
    if (auto len = parser.content_length()) out.body_length = static_cast<long long>(*len);

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail("core media body failed", "error", "no stream for the body");
    // Our end; closing it (when this function returns) ends the page's body.
    const quarn_storage::UniqueFd ours(pair[1]);
    set_timeouts(ours.get(), kPageTimeoutSeconds);
    out.body_fd = pair[0];
    respond(std::move(out));

    // The headers are out: from here a failure can only cut the stream short.
    std::array<char, kSlice> slice;
    try {
        while (!parser.is_done()) {
            parser.get().body().data = slice.data();
            parser.get().body().size = slice.size();
            boost::beast::error_code ec;
            http::read(socket, buffer, parser, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) throw boost::system::system_error(ec);
            const std::size_t got = slice.size() - parser.get().body().size;
            if (got > 0 && !send_all(ours.get(), slice.data(), got))
                break; // the page stopped reading
        }
    } catch (const std::exception& e) {
        warn(Warning{"core media body failed", {{"scheme", scheme}, {"error", e.what()}}});
    }
}

void handle(const std::string& scheme, SchemeRequest request,
            std::optional<core_start::CoreInfo> core, std::optional<std::string> core_path,
            Responder respond, WarnSink warn) {
    if (!warn) {
        warn = [](const Warning& w) {
            quarn_log::Fields fields;
            for (const auto& [k, v] : w.fields)
                fields.emplace_back(k, quarn_json::Value(v));
            quarn_log::emit_or_console(quarn_log::Level::Warn, "vexlo_shell::media::answer",
                                       w.message, fields);
        };
    }
    auto job = [scheme, request = std::move(request), core = std::move(core),
                core_path = std::move(core_path), respond = std::move(respond),
                warn = std::move(warn)] {
        forward(scheme, request, core, core_path, respond, warn);
    };
    // A thread per request: a slow page holds its stream open for a while, and that must not
    // take a worker of the shared blocking pool.
    std::function<void()> body = std::move(job);
    if (auto ec = threads::spawn_detached("media", body)) body();
}

} // namespace vexlo_shell::media
