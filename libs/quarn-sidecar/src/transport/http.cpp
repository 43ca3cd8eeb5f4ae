// The loopback HTTP client (the only translation unit of the library that sees Beast).
#include "quarn_sidecar/transport/http.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/headers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// g++ 12 with the sanitizers reports a false "maybe uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <array>
#include <charconv>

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

struct Connection {
    explicit Connection(asio::any_io_executor executor) : socket(std::move(executor)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::optional<Parser> parser;
};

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
            auto [ec, n] =
                co_await beast::http::async_read_some(connection_->socket, connection_->buffer,
                                                      parser, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec == beast::http::error::need_buffer) ec = {};
            const std::size_t got = storage.size() - parser.get().body().size;
            if (ec) {
                connection_.reset();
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
                 std::optional<std::string> body) const {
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
    auto connection = std::make_unique<Connection>(co_await asio::this_coro::executor);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), parsed->port);
    {
        auto [ec] = co_await connection->socket.async_connect(endpoint,
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return std::unexpected(ClientError{
                ClientError::Kind::Connect, where + ": error trying to connect: " + ec.message()});
    }
    {
        auto [ec, n] = co_await beast::http::async_write(connection->socket, request,
                                                         asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec)
            co_return std::unexpected(
                ClientError{ClientError::Kind::Other, where + ": " + ec.message()});
    }
    // Interim answers (100 Continue and the like) are skipped; 101 is taken as the answer.
    for (;;) {
        connection->parser.emplace();
        connection->parser->body_limit(boost::none);
        if (method == "HEAD") connection->parser->skip(true);
        auto [ec, n] = co_await beast::http::async_read_header(
            connection->socket, connection->buffer, *connection->parser,
            asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec)
            co_return std::unexpected(
                ClientError{ClientError::Kind::Other, where + ": " + ec.message()});
        const unsigned status = connection->parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }

    response::RawResponse out;
    const auto& head = connection->parser->get();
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
