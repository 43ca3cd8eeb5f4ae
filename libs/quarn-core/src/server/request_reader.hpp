#pragma once
// Reading one request: its head, then its body under the route's limit, into a `Request`.
// A head in the plain form most clients send, whole in the buffer, is read here directly, and
// its body by its length; any other (in pieces, chunked, with bytes or fields outside that form)
// is read, head and body, by the program's one HTTP/1.1 reader, and refused as it refuses it (a
// transfer coding other than one "chunked", a folded field, a repeated length, a line not ended
// by CR LF, ...). The plain reading accepts only heads that reader reads the same way, so a
// request means one thing whichever reads it.
#include "connection.hpp"
#include "quarn_core/server/http.hpp"

#include "quarn_http1/reader.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn_core::server {

namespace beast = boost::beast;
namespace http = beast::http;

// What a plain head says about its request's framing.
struct PlainHead {
    std::size_t size = 0; // the head's bytes, its blank line included
    unsigned version = 11;
    bool keep_alive = true;
    std::optional<std::uint64_t> content_length;
};

// The longest head read in the plain form; longer ones go to the one reader.
inline constexpr std::size_t kPlainHeadLimit = 16 * 1024;

// Reads the head at the start of `bytes` when it is there whole and in the plain form: a request
// line of a token method, a target of visible ASCII and HTTP/1.0 or HTTP/1.1; fields of a token
// name, a colon and a value of visible ASCII, spaces and tabs (trimmed at both ends), each line
// ended by CR LF; at most one Content-Length, of digits only; no Transfer-Encoding or
// Proxy-Connection, at most one Authorization; a Connection value that is a plain list of tokens.
// Fills `request` (method, target, path, authority, headers); when it returns none, what it filled
// is to be cleared.
std::optional<PlainHead> read_plain_head(std::string_view bytes, Request& request);

// The path and authority of a request target.
void split_target(std::string_view target, Request& request);

// One request as it is read. One per connection, readied for each request by `next`, so that
// the request's texts reuse the room the last one took.
class RequestReader {
public:
    enum class Head { Done, More, Failed };

    RequestReader() = default;
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Forgets the last request (a route may have taken it) and readies the reader for the next.
    void next();

    Request& request() noexcept { return request_; }
    // Once the head is read:
    unsigned version() const noexcept;
    bool keep_alive() const;
    std::optional<std::uint64_t> content_length() const;
    bool chunked() const;
    // Whether the client waits for "100 Continue" before it sends the body (never over HTTP/1.0).
    bool expects_continue() const;
    // Whether the whole request is read (a request without a body is, once its head is).
    bool is_done() const;
    // The head as the HTTP library's message (what the event stream's upgrade is answered with).
    http::request<http::empty_body> library_head() const;

    // Reads the head from what is buffered, consuming it when done.
    Head head_from_buffer(beast::flat_buffer& buffer);
    // The rest of a head that `head_from_buffer` found unfinished, from the socket. False when
    // the connection cannot carry a request.
    asio::awaitable<bool> read_head_rest(tcp::socket& socket, beast::flat_buffer& buffer);
    // Why a failed head, or a body found `Malformed`, was refused, when its bytes broke a rule of
    // the one reader: the status and text it is answered with before the connection ends. None
    // when the connection failed or ended inside the head.
    struct Refusal {
        unsigned status = 400;
        std::string_view text;
    };
    std::optional<Refusal> refusal() const;

    // Reads what is buffered of the body under `limit`: an error when it cannot be read (too
    // long for the limit, or malformed); none when it is done or needs more.
    boost::system::error_code body_from_buffer(beast::flat_buffer& buffer, std::size_t limit);
    // Reads more of the body from the socket into the request (the buffer is the connection's).
    asio::awaitable<boost::system::error_code> read_body_some(tcp::socket& socket,
                                                              beast::flat_buffer& buffer);

private:
    // Feeds the one reader what is buffered, consuming what it takes: Done once it has taken the
    // whole head, Failed when the bytes break one of its rules.
    Head feed_head(beast::flat_buffer& buffer);
    // What is buffered of a body the one reader has begun, under the limit it was begun with.
    boost::system::error_code feed_body(beast::flat_buffer& buffer);

    Request request_;
    std::optional<PlainHead> plain_;
    std::uint64_t body_left_ = 0; // of a plain head's declared body
    // The one reader, over a request not in the plain form.
    std::optional<quarn_http1::Reader> one_;
    std::optional<quarn_http1::Error> one_error_;
};

// The one reader's limits over the heads not in the plain form: 64 KiB, and no count of fields
// below what that allows.
inline constexpr quarn_http1::Limits kOneReaderLimits{.head = 64 * 1024, .fields = 64 * 1024};

// The one reader's reading of a head, as the routes read a request: method, target, path,
// authority and headers.
void fill_request(const quarn_http1::Head& head, Request& request);

// Reads the body under `limit` into the request; a failure is kept (the status), not answered,
// and ends the connection. Each wait on the socket gives up after `idle` without progress.
asio::awaitable<BodyStatus> read_body(Conn& conn, beast::flat_buffer& buffer, RequestReader& reader,
                                      std::size_t limit, std::chrono::milliseconds idle);

// Whether the body is in the buffer already (or is refused for its declared length, or there is
// none): then `take_buffered_body` reads it without a wait, as `read_body` would.
bool body_buffered(const beast::flat_buffer& buffer, const RequestReader& reader,
                   std::size_t limit);
BodyStatus take_buffered_body(beast::flat_buffer& buffer, RequestReader& reader, std::size_t limit);

// A body that was not read leaves the connection unusable for a next request.
bool body_pending(const RequestReader& reader);

} // namespace quarn_core::server
