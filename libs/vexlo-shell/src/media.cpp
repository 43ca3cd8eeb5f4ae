#include "vexlo_shell/media.hpp"

#include "quarn_http1/range.hpp"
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
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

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

namespace {

// One request to the Core's media routes: connected, sent, and its head read.
struct CoreCall {
    boost::asio::io_context io;
    tcp::socket socket{io};
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
};

std::unique_ptr<CoreCall> call_core(const boost::urls::url_view& base, const std::string& path,
                                    const std::string& token,
                                    const std::optional<std::string>& range, bool head) {
    auto call = std::make_unique<CoreCall>();
    call->parser.body_limit(boost::none); // the body is streamed, never held
    tcp::resolver resolver(call->io);
    auto endpoints = resolver.resolve(std::string(base.encoded_host()), std::string(base.port()));
    boost::asio::connect(call->socket, endpoints);
    set_timeouts(call->socket.native_handle(), kCoreTimeoutSeconds);
    http::request<http::empty_body> req{head ? http::verb::head : http::verb::get, path, 11};
    req.set(http::field::host, std::string(base.encoded_host()) + ":" + std::string(base.port()));
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::connection, "close");
    if (range) req.set(http::field::range, *range);
    http::write(call->socket, req);
    if (head) call->parser.skip(true);
    http::read_header(call->socket, call->buffer, call->parser);
    return call;
}

// Copies the rest of the call's body into `to`; false when the page stopped reading.
bool stream_body(CoreCall& call, int to) {
    std::array<char, kSlice> slice;
    while (!call.parser.is_done()) {
        call.parser.get().body().data = slice.data();
        call.parser.get().body().size = slice.size();
        boost::beast::error_code ec;
        http::read(call.socket, call.buffer, call.parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw boost::system::system_error(ec);
        const std::size_t got = slice.size() - call.parser.get().body().size;
        if (got > 0 && !send_all(to, slice.data(), got)) return false;
    }
    return true;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t n = 0;
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// "bytes <first>-<last>/<size>", as a 206 answer states its interval.
struct Interval {
    std::uint64_t first = 0, last = 0, size = 0;
};
std::optional<Interval> content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = number(v.substr(0, dash));
    auto last = number(v.substr(dash + 1, slash - dash - 1));
    auto size = number(v.substr(slash + 1));
    if (!first || !last || !size || *first > *last || *last >= *size) return std::nullopt;
    return Interval{*first, *last, *size};
}

// The last byte a page's range asks for in a file of `size` bytes, read by the rule the Core's
// media routes answer it with. None when that rule serves no single interval.
std::optional<std::uint64_t> asked_last(std::string_view range, std::uint64_t size) {
    const auto asked = quarn_http1::range::parse(range, size);
    if (asked.kind != quarn_http1::range::ByteRange::Kind::Range) return std::nullopt;
    return asked.end;
}

void replace_header(answer::Headers& headers, std::string_view name, std::string value) {
    for (auto& [k, v] : headers)
        if (k == name) v = std::move(value);
}

} // namespace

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

    const bool head = request.method == "HEAD";
    const auto range = forwardable_range(request.headers);
    std::unique_ptr<CoreCall> call;
    try {
        call = call_core(*base, *core_path, *core->token, range, head);
    } catch (const std::exception& e) {
        return fail("core media request failed", "error", e.what());
    }

    const auto& res = call->parser.get();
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
    std::optional<Interval> served;
    for (auto& h : answer::copied(core_headers)) {
        if (h.first == "content-type") out.content_type = h.second;
        if (h.first == "content-range") served = content_range(h.second);
        out.headers.push_back(std::move(h));
    }
    if (head || call->parser.is_done()) {
        respond(std::move(out));
        return;
    }
    if (auto len = call->parser.content_length()) out.body_length = static_cast<long long>(*len);

    // The Core answers a range a slice at a time, but the web view's media source takes a 206
    // answer's length for the rest of the file: playback would end at the slice's end and a seek
    // past it would never finish. So the page is answered the whole interval it asked for, and
    // the slices after the first are asked for here, one after another.
    std::optional<std::uint64_t> joined; // the last byte the page asked for, past the first slice
    if (status == 206 && served && range)
        if (auto asked = asked_last(*range, served->size); asked && *asked > served->last) {
            joined = *asked;
            const std::uint64_t last = *asked;
            replace_header(out.headers, "content-range",
                           "bytes " + std::to_string(served->first) + "-" + std::to_string(last) +
                               "/" + std::to_string(served->size));
            const std::uint64_t length = last - served->first + 1;
            replace_header(out.headers, "content-length", std::to_string(length));
            out.body_length = static_cast<long long>(length);
        }

    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail("core media body failed", "error", "no stream for the body");
    // Our end; closing it (when this function returns) ends the page's body.
    const quarn_storage::UniqueFd ours(pair[1]);
    set_timeouts(ours.get(), kPageTimeoutSeconds);
    out.body_fd = pair[0];
    respond(std::move(out));

    // The headers are out: from here a failure can only cut the stream short.
    try {
        if (!stream_body(*call, ours.get())) return; // the page stopped reading
        for (std::uint64_t next = joined ? served->last + 1 : 0; joined && next <= *joined;) {
            call =
                call_core(*base, *core_path, *core->token,
                          "bytes=" + std::to_string(next) + "-" + std::to_string(*joined), false);
            const auto& more = call->parser.get();
            std::optional<Interval> slice;
            if (auto f = more.find(http::field::content_range); f != more.end())
                slice = content_range(std::string_view(f->value().data(), f->value().size()));
            if (more.result_int() != 206 || !slice || slice->first != next ||
                slice->last > *joined || slice->size != served->size)
                throw std::runtime_error("the Core's next slice did not follow on");
            if (!stream_body(*call, ours.get())) return;
            next = slice->last + 1;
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
