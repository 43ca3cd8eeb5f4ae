// The loopback HTTP client (the only translation unit of the library that sees Beast).
#include "quarn_sidecar/transport/http.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/headers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
// g++ 12 with the sanitizers reports a false "maybe uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace quarn_sidecar::transport::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view kPrefix = "http://127.0.0.1:";
constexpr std::size_t kChunkBuffer = 8192;

using quarn_storage::headers::is_field_value;
using quarn_storage::headers::is_token;
using quarn_storage::headers::is_visible_ascii;

std::string percent_encode_target(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        const bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' ||
                            c == '`' || c == '{' || c == '}';
        if (!encode) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        quarn_json::ascii::append_hex(out, c, quarn_json::ascii::HexCase::Upper);
    }
    return out;
}

ClientError build_error(std::string message) {
    return {ClientError::Kind::Build, "builder error: " + std::move(message)};
}

using Parser = beast::http::response_parser<beast::http::buffer_body>;
using Clock = std::chrono::steady_clock;

// Why a read stopped before the parser had what it needed.
enum class Stop : std::uint8_t { None, Deadline, TooLarge };

struct Connection {
    Connection(asio::any_io_executor executor, ExchangeBounds b)
        : stream(std::move(executor)), buffer(kMaxBuffered), bounds(b) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
    ExchangeBounds bounds;
    std::uint64_t received = 0;
    Stop stop = Stop::None;

    // Sets the stream's timer for the next operation; false once the deadline has passed, so a
    // peer whose bytes are always ready still meets it between two reads.
    bool arm() {
        if (!bounds.deadline) {
            stream.expires_never();
            return true;
        }
        if (Clock::now() >= *bounds.deadline) {
            stop = Stop::Deadline;
            return false;
        }
        stream.expires_at(*bounds.deadline);
        return true;
    }
};

// Reads what the socket has into the buffer, never past the byte cap or the buffer's limit.
asio::awaitable<beast::error_code> read_more(Connection& c) {
    const std::size_t room = c.buffer.max_size() - c.buffer.size();
    if (c.received >= c.bounds.max_received || room == 0) {
        c.stop = Stop::TooLarge;
        co_return beast::http::error::buffer_overflow;
    }
    if (!c.arm()) co_return beast::error::timeout;
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, c.bounds.max_received - c.received));
    auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(want),
                                                     asio::as_tuple(asio::use_awaitable));
    c.buffer.commit(n);
    c.received += n;
    if (ec == beast::error::timeout) c.stop = Stop::Deadline;
    co_return ec;
}

// One step of the response (the head, a chunk header, some of the body, the end): the parser
// is fed what is buffered, and more is read while it needs more.
asio::awaitable<beast::error_code> parse_some(Connection& c) {
    Parser& parser = *c.parser;
    for (;;) {
        if (c.buffer.size() > 0) {
            beast::error_code ec;
            const std::size_t used = parser.put(c.buffer.data(), ec);
            c.buffer.consume(used);
            if (ec != beast::http::error::need_more) co_return ec;
        }
        const beast::error_code ec = co_await read_more(c);
        if (ec == asio::error::eof) {
            if (!parser.got_some()) co_return beast::http::error::end_of_stream;
            beast::error_code end;
            parser.put_eof(end);
            co_return end;
        }
        if (ec) co_return ec;
    }
}

class HttpBody final : public response::BodySource {
public:
    explicit HttpBody(std::unique_ptr<Connection> connection)
        : connection_(std::move(connection)), storage_(kChunkBuffer) {}

    asio::awaitable<response::Chunk> next_chunk() override {
        if (!connection_) co_return std::nullopt;
        Parser& parser = *connection_->parser;
        std::vector<char>& storage = storage_;
        while (!parser.is_done()) {
            parser.get().body().data = storage.data();
            parser.get().body().size = storage.size();
            auto ec = co_await parse_some(*connection_);
            if (ec == beast::http::error::need_buffer) ec = {};
            const std::size_t got = storage.size() - parser.get().body().size;
            if (ec) {
                const Stop stop = connection_->stop;
                connection_.reset();
                if (stop == Stop::Deadline)
                    co_return std::unexpected(TransportError(TransportError::Timeout{}));
                if (stop == Stop::TooLarge)
                    co_return std::unexpected(TransportError(TransportError::TooLarge{}));
                co_return std::unexpected(TransportError(
                    TransportError::Fetch{"error decoding response body: " + ec.message()}));
            }
            if (got > 0) co_return std::string(storage.data(), got);
        }
        connection_.reset();
        co_return std::nullopt;
    }

private:
    std::unique_ptr<Connection> connection_;
    std::vector<char> storage_;
};

} // namespace

std::uint64_t ExchangeBounds::max_received_for(std::optional<std::uint64_t> body_cap) {
    if (!body_cap) return kDefaultMaxReceived;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t framing = *body_cap / 8 + kFramingAllowance;
    return *body_cap > kMax - framing ? kMax : *body_cap + framing;
}

std::expected<LoopbackUrl, std::string> parse_loopback_url(std::string_view url) {
    if (!url.starts_with(kPrefix)) return std::unexpected("invalid URL: " + std::string(url));
    std::string_view rest = url.substr(kPrefix.size());
    const auto end = rest.find_first_of("/?#");
    const std::string_view port_text = rest.substr(0, end);
    unsigned port = 0;
    const auto [ptr, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() ||
        port > 65535)
        return std::unexpected("invalid URL: invalid port number: " + std::string(url));
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const auto hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    LoopbackUrl out;
    out.port = static_cast<std::uint16_t>(port);
    out.target = percent_encode_target(target);
    if (out.target.empty() || out.target.front() == '?') out.target.insert(0, "/");
    return out;
}

asio::awaitable<std::expected<response::RawResponse, ClientError>>
HttpClient::send(std::string method, std::string url, request::Headers headers,
                 std::optional<std::string> body, ExchangeBounds bounds) const {
    auto parsed = parse_loopback_url(url);
    if (!parsed) co_return std::unexpected(build_error(parsed.error()));
    if (!is_token(method))
        co_return std::unexpected(build_error("invalid HTTP method: " + std::string(method)));

    beast::http::request<beast::http::string_body> request;
    request.version(11);
    request.method_string(beast::string_view(method.data(), method.size()));
    request.target(parsed->target);
    request.set(beast::http::field::host, fmt::format("127.0.0.1:{}", parsed->port));
    for (const auto& [name, value] : headers) {
        if (!is_token(name))
            co_return std::unexpected(build_error("invalid HTTP header name: " + name));
        if (!is_field_value(value))
            co_return std::unexpected(build_error("invalid HTTP header value for " + name));
        request.insert(beast::string_view(name), beast::string_view(value));
    }
    if (body) {
        request.body() = *body;
        request.prepare_payload();
    }

    const std::string where = fmt::format("error sending request for url ({})", url);
    auto connection =
        std::make_unique<Connection>(co_await asio::this_coro::executor, std::move(bounds));
    Connection& c = *connection;
    const auto failure = [&](ClientError::Kind kind, const beast::error_code& ec) {
        if (c.stop == Stop::Deadline)
            return ClientError{ClientError::Kind::Timeout, where + ": the deadline passed"};
        if (c.stop == Stop::TooLarge)
            return ClientError{
                ClientError::Kind::TooLarge,
                fmt::format("{}: the response passed {} bytes", where, c.bounds.max_received)};
        return ClientError{
            kind, where +
                      (kind == ClientError::Kind::Connect ? ": error trying to connect: " : ": ") +
                      ec.message()};
    };
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), parsed->port);
    {
        if (!c.arm())
            co_return std::unexpected(failure(ClientError::Kind::Connect, beast::error::timeout));
        auto [ec] = co_await c.stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec == beast::error::timeout) c.stop = Stop::Deadline;
        if (ec) co_return std::unexpected(failure(ClientError::Kind::Connect, ec));
    }
    {
        if (!c.arm())
            co_return std::unexpected(failure(ClientError::Kind::Other, beast::error::timeout));
        auto [ec, n] = co_await beast::http::async_write(c.stream, request,
                                                         asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == beast::error::timeout) c.stop = Stop::Deadline;
        if (ec) co_return std::unexpected(failure(ClientError::Kind::Other, ec));
    }
    // Interim answers (100 Continue and the like) are skipped; 101 is taken as the answer.
    for (;;) {
        c.parser.emplace();
        c.parser->body_limit(boost::none);
        if (method == "HEAD") c.parser->skip(true);
        while (!c.parser->is_header_done()) {
            const auto ec = co_await parse_some(c);
            if (ec) co_return std::unexpected(failure(ClientError::Kind::Other, ec));
        }
        const unsigned status = c.parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }

    response::RawResponse out;
    const auto& head = c.parser->get();
    out.status = static_cast<std::uint16_t>(head.result_int());
    for (const auto& field : head) {
        const std::string_view value(field.value().data(), field.value().size());
        if (!is_visible_ascii(value)) continue;
        out.headers.emplace_back(
            quarn_json::ascii::lowercase({field.name_string().data(), field.name_string().size()}),
            std::string(value));
    }
    out.body = std::make_unique<HttpBody>(std::move(connection));
    co_return out;
}

} // namespace quarn_sidecar::transport::http
