#include "request_reader.hpp"

#include "internal.hpp"

#include "quarn_http1/write.hpp"
#include "quarn_json/ascii.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace quarn_core::server {

using quarn_json::ascii::iequals;
using quarn_json::ascii::is_token_char;

namespace {

// Where the first of the given bytes is in `text`, or its end: eight bytes at a time, then a
// plain scan (the standard library's looks each byte up in the set with a call of its own). In a
// word, the lowest byte flagged is exact: a false flag only ever sits above a true one.
template <char... Cs> std::size_t end_before(std::string_view text) {
    auto zero_bytes = [](std::uint64_t v) { return (v - kWordOnes) & ~v & kWordHigh; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        const std::uint64_t w = word_at(text.data() + i);
        const std::uint64_t found =
            (zero_bytes(w ^ (kWordOnes * static_cast<unsigned char>(Cs))) | ...);
        if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
    }
    while (i < text.size() && ((text[i] != Cs) && ...))
        ++i;
    return i;
}

// The classes of bytes a plain head is read by, one table lookup per byte.
enum : std::uint8_t { kToken = 1, kTargetByte = 2, kValueByte = 4 };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = 0;
        if (is_token_char(static_cast<char>(c))) k |= kToken;
        if (c >= 0x21 && c <= 0x7E) k |= kTargetByte;
        if ((c >= 0x20 && c <= 0x7E) || c == '\t') k |= kValueByte;
        t[static_cast<std::size_t>(c)] = k;
    }
    return t;
}();
bool is(char c, std::uint8_t klass) {
    return (kClasses[static_cast<unsigned char>(c)] & klass) != 0;
}
bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Past the bytes of a field value from `p`: eight at a time while all are 0x20-0x7E (values are
// most of a head), then byte by byte.
const char* past_value(const char* p, const char* end) {
    while (end - p >= 8 && printable_word(p))
        p += 8;
    while (p < end && is(*p, kValueByte))
        ++p;
    return p;
}

// A Connection value read the way the one reader reads it for keeping the connection: tokens
// separated by commas with blanks around them. None for anything else (an empty element, a
// quoted string), which the one reader is left to judge.
struct ConnectionTokens {
    bool close = false;
    bool keep_alive = false;
};
std::optional<ConnectionTokens> connection_tokens(std::string_view value, ConnectionTokens seen) {
    std::size_t i = 0;
    for (;;) {
        const std::size_t start = i;
        while (i < value.size() && is_token_char(value[i]))
            ++i;
        if (i == start) return std::nullopt;
        const std::string_view token = value.substr(start, i - start);
        if (iequals(token, "close")) seen.close = true;
        if (iequals(token, "keep-alive")) seen.keep_alive = true;
        while (i < value.size() && blank(value[i]))
            ++i;
        if (i == value.size()) return seen;
        if (value[i] != ',') return std::nullopt;
        ++i;
        while (i < value.size() && blank(value[i]))
            ++i;
    }
}

// Whether a token is `lower` in any case. Folding by setting bit 5 is exact here: `lower` holds
// only small letters and '-', and no other token byte folds onto one of those.
bool is_name(std::string_view token, std::string_view lower) {
    if (token.size() != lower.size()) return false;
    unsigned differ = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        differ |=
            static_cast<unsigned char>(token[i] | 0x20) ^ static_cast<unsigned char>(lower[i]);
    return differ == 0;
}

// A Content-Length of digits only, short enough that it cannot overflow.
std::optional<std::uint64_t> plain_length(std::string_view value) {
    if (value.empty() || value.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

} // namespace

void split_target(std::string_view target, Request& request) {
    std::string_view rest = target;
    if (!rest.empty() && rest[0] != '/') {
        const auto scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            rest.remove_prefix(scheme + 3);
            const auto slash = end_before<'/', '?', '#'>(rest);
            request.authority.emplace(rest.substr(0, slash));
            rest = rest.substr(slash);
        } else {
            rest = {};
        }
    }
    rest = rest.substr(0, end_before<'?', '#'>(rest));
    // Assigned in place: the room of the connection's last path is used again.
    request.path.assign(rest.empty() ? std::string_view("/") : rest);
}

std::optional<PlainHead> read_plain_head(std::string_view bytes, Request& request) {
    const char* p = bytes.data();
    const char* const end = p + std::min(bytes.size(), kPlainHeadLimit);
    auto left = [&] { return static_cast<std::size_t>(end - p); };

    const char* const method = p;
    while (p < end && is(*p, kToken))
        ++p;
    if (p == method || p == end || *p != ' ') return std::nullopt;
    const std::string_view method_text(method, static_cast<std::size_t>(p - method));
    ++p;
    const char* const target = p;
    while (p < end && is(*p, kTargetByte))
        ++p;
    if (p == target || p == end || *p != ' ') return std::nullopt;
    const std::string_view target_text(target, static_cast<std::size_t>(p - target));
    ++p;
    if (left() < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') ||
        p[8] != '\r' || p[9] != '\n')
        return std::nullopt;
    PlainHead head;
    head.version = p[7] == '1' ? 11 : 10;
    p += 10;

    request.method.assign(method_text);
    request.target.assign(target_text);
    request.headers.reserve(8); // room for what clients send, without growing field by field
    ConnectionTokens connection;
    bool authorization = false;
    for (;;) {
        if (left() < 2) return std::nullopt;
        if (p[0] == '\r') {
            if (p[1] != '\n') return std::nullopt;
            p += 2;
            break;
        }
        const char* const name = p;
        while (p < end && is(*p, kToken))
            ++p;
        if (p == name || p == end || *p != ':') return std::nullopt;
        const std::string_view name_text(name, static_cast<std::size_t>(p - name));
        ++p;
        while (p < end && blank(*p))
            ++p;
        const char* const value = p;
        p = past_value(p, end);
        // The line's end, and a byte after it: a next line that starts blank folds this one.
        if (left() < 3 || p[0] != '\r' || p[1] != '\n' || blank(p[2])) return std::nullopt;
        const char* value_end = p;
        while (value_end > value && blank(value_end[-1]))
            --value_end;
        const std::string_view value_text(value, static_cast<std::size_t>(value_end - value));
        p += 2;

        // The fields that frame the request or decide whether the connection stays, told apart
        // by their lengths first.
        switch (name_text.size()) {
        case 14:
            if (is_name(name_text, "content-length")) {
                if (head.content_length) return std::nullopt;
                head.content_length = plain_length(value_text);
                if (!head.content_length) return std::nullopt;
            }
            break;
        case 10:
            if (is_name(name_text, "connection")) {
                const auto tokens = connection_tokens(value_text, connection);
                if (!tokens) return std::nullopt;
                connection = *tokens;
            }
            break;
        case 17:
            if (is_name(name_text, "transfer-encoding")) return std::nullopt;
            break;
        case 13:
            // Two are the one reader's to refuse.
            if (is_name(name_text, "authorization")) {
                if (authorization) return std::nullopt;
                authorization = true;
            }
            break;
        case 16:
            if (is_name(name_text, "proxy-connection")) return std::nullopt;
            break;
        default:
            break;
        }
        // past_value took visible bytes only.
        request.headers.add_in_head(static_cast<std::size_t>(name - bytes.data()), name_text.size(),
                                    static_cast<std::size_t>(value - bytes.data()),
                                    value_text.size());
    }
    head.size = static_cast<std::size_t>(p - bytes.data());
    request.headers.keep_head(bytes.substr(0, head.size));
    head.keep_alive = head.version >= 11 ? !connection.close : connection.keep_alive;

    split_target(request.target, request);
    return head;
}

void fill_request(const quarn_http1::Head& head, Request& request) {
    request.method.assign(head.method);
    request.target.assign(head.target);
    request.headers.reserve(head.fields.size());
    for (const auto& f : head.fields)
        request.headers.add(f.name, f.value);
    split_target(request.target, request);
}

// ---- One request ---------------------------------------------------------------------------

void RequestReader::next() {
    request_.clear();
    plain_.reset();
    body_left_ = 0;
    one_.reset();
    one_error_.reset();
}

std::optional<RequestReader::Refusal> RequestReader::refusal() const {
    if (!one_error_) return std::nullopt;
    const auto status = quarn_http1::refusal_status(*one_error_);
    if (!status) return std::nullopt;
    return Refusal{*status, quarn_http1::describe(*one_error_)};
}

unsigned RequestReader::version() const noexcept {
    return plain_ ? plain_->version : 10 + one_->head().minor;
}

bool RequestReader::keep_alive() const {
    return plain_ ? plain_->keep_alive : one_->head().keep_alive();
}

std::optional<std::uint64_t> RequestReader::content_length() const {
    return plain_ ? plain_->content_length : one_->content_length();
}

bool RequestReader::chunked() const {
    return !plain_ && one_->chunked();
}

bool RequestReader::expects_continue() const {
    // An HTTP/1.0 client knows no interim answer: it would take one for the reply.
    if (version() < 11) return false;
    const auto expect = request_.headers.first_raw("expect");
    return expect && iequals(*expect, "100-continue");
}

bool RequestReader::is_done() const {
    return plain_ ? body_left_ == 0 : one_->phase() == quarn_http1::Phase::Done;
}

http::request<http::empty_body> RequestReader::library_head() const {
    http::request<http::empty_body> head;
    head.method_string(request_.method);
    head.target(request_.target);
    head.version(version());
    for (std::size_t i = 0; i < request_.headers.size(); ++i) {
        const auto [name, value] = request_.headers.entry(i);
        head.insert(name, value);
    }
    return head;
}

RequestReader::Head RequestReader::feed_head(beast::flat_buffer& buffer) {
    if (!one_) one_.emplace(quarn_http1::Side::Request, kOneReaderLimits);
    // The reader keeps what it has of a line: each byte is given to it once.
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(one_->feed(bytes));
    if (const auto error = one_->error()) {
        one_error_ = *error;
        return Head::Failed;
    }
    if (one_->phase() == quarn_http1::Phase::Head) return Head::More;
    fill_request(one_->head(), request_);
    return Head::Done;
}

RequestReader::Head RequestReader::head_from_buffer(beast::flat_buffer& buffer) {
    if (buffer.size() == 0) return Head::More;
    if (!one_) {
        const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (auto head = read_plain_head(bytes, request_)) {
            plain_ = head;
            body_left_ = head->content_length.value_or(0);
            buffer.consume(head->size);
            return Head::Done;
        }
        request_.clear(); // what the plain reading took before it gave up
    }
    return feed_head(buffer);
}

asio::awaitable<bool> RequestReader::read_head_rest(tcp::socket& socket,
                                                    beast::flat_buffer& buffer) {
    for (;;) {
        // The one reader's limit bounds a head that never ends.
        const std::size_t room =
            std::min<std::size_t>(16 * 1024, buffer.max_size() - buffer.size());
        if (room == 0) co_return false;
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room),
                                                       asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (ec) co_return false;
        const Head head = head_from_buffer(buffer);
        if (head != Head::More) co_return head == Head::Done;
    }
}

boost::system::error_code RequestReader::body_from_buffer(beast::flat_buffer& buffer,
                                                          std::size_t limit) {
    if (plain_) {
        if (plain_->content_length && *plain_->content_length > limit)
            return http::error::body_limit;
        if (request_.body.empty() && body_left_ > 0)
            request_.body.reserve(static_cast<std::size_t>(body_left_));
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), body_left_));
        request_.body.append(static_cast<const char*>(buffer.data().data()), take);
        buffer.consume(take);
        body_left_ -= take;
        return {};
    }
    // The one reader checks a declared length against the limit before it takes any of the
    // body, and counts a chunked body against it as it arrives.
    one_->limit_body(limit);
    return feed_body(buffer);
}

boost::system::error_code RequestReader::feed_body(beast::flat_buffer& buffer) {
    // The limit set when the body began is not set again: the reader counts what is left of it.
    const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(one_->feed(bytes));
    if (const auto error = one_->error()) {
        one_error_ = *error;
        return *error == quarn_http1::Error::BodyTooLarge ? http::error::body_limit
                                                          : http::error::bad_chunk;
    }
    if (one_->phase() == quarn_http1::Phase::Done) request_.body = one_->take_body();
    return {};
}

asio::awaitable<boost::system::error_code>
RequestReader::read_body_some(tcp::socket& socket, beast::flat_buffer& buffer) {
    if (!plain_) {
        // The reader takes every byte it is given (a partial line it keeps, under its cap).
        const std::size_t room = std::min<std::size_t>(65536, buffer.max_size() - buffer.size());
        if (room == 0) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room),
                                                       asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (ec) co_return ec == asio::error::eof ? http::error::partial_message : ec;
        co_return feed_body(buffer);
    }
    const auto room = static_cast<std::size_t>(std::clamp<std::uint64_t>(body_left_, 512, 65536));
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec) co_return ec;
    co_return body_from_buffer(buffer, static_cast<std::size_t>(-1));
}

// ---- Bodies --------------------------------------------------------------------------------

namespace {

BodyStatus body_status(RequestReader& reader, const boost::system::error_code& ec) {
    if (!ec && reader.is_done()) return BodyStatus::Complete;
    reader.request().body.clear(); // a route never sees part of a body
    if (ec == http::error::body_limit) return BodyStatus::TooLarge;
    return ec == http::error::bad_chunk ? BodyStatus::Malformed : BodyStatus::Unreadable;
}

bool declared_too_large(const RequestReader& reader, std::size_t limit) {
    const auto declared = reader.content_length();
    return declared && *declared > limit;
}

} // namespace

asio::awaitable<BodyStatus> read_body(Conn& conn, beast::flat_buffer& buffer, RequestReader& reader,
                                      std::size_t limit, std::chrono::milliseconds idle) {
    tcp::socket& socket = conn.socket;
    if (reader.is_done()) co_return BodyStatus::Complete;
    if (declared_too_large(reader, limit)) co_return BodyStatus::TooLarge;
    if (reader.expects_continue()) {
        static const std::string kContinue = quarn_http1::response_head(100, {});
        arm(conn, idle);
        co_await asio::async_write(socket, asio::buffer(kContinue),
                                   asio::as_tuple(asio::use_awaitable));
    }
    boost::system::error_code ec = reader.body_from_buffer(buffer, limit);
    while (!ec && !reader.is_done()) {
        arm(conn, idle);
        auto reading = reader.read_body_some(socket, buffer);
        ec = co_await std::move(reading);
    }
    co_return body_status(reader, ec);
}

bool body_buffered(const beast::flat_buffer& buffer, const RequestReader& reader,
                   std::size_t limit) {
    if (reader.is_done()) return true;
    const auto declared = reader.content_length();
    if (!declared) return false;
    if (*declared > limit) return true;
    return !reader.chunked() && !reader.expects_continue() && buffer.size() >= *declared;
}

BodyStatus take_buffered_body(beast::flat_buffer& buffer, RequestReader& reader,
                              std::size_t limit) {
    if (reader.is_done()) return BodyStatus::Complete;
    if (declared_too_large(reader, limit)) return BodyStatus::TooLarge;
    // Not all there after all would mean `body_buffered` erred: then it is unreadable.
    return body_status(reader, reader.body_from_buffer(buffer, limit));
}

bool body_pending(const RequestReader& reader) {
    return !reader.is_done();
}

} // namespace quarn_core::server
