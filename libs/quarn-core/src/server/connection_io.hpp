#pragma once
// A connection's reads and writes for one exchange: the first bytes of a request, its body under
// the route's limit, and the reply (whole, or streamed to a declared length), then the lingering
// close after a body left unread.
#include "connection.hpp"
#include "internal.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quarn_core::server {

namespace beast = boost::beast;
namespace http = beast::http;

// One request as it is read: the head goes straight into a `Request` (the parsing rules are the
// HTTP library's, its own set of fields is left out), then the body, under the limit the route
// sets, into the request's body. One per request.
class RequestReader final : public http::basic_parser<true> {
public:
    RequestReader();
    Request& request() noexcept { return request_; }
    unsigned version() const noexcept { return version_; }
    // Whether the client waits for "100 Continue" before it sends the body.
    bool expects_continue() const;
    // The body's limit, for the parser's checks while it reads the body.
    void limit_body(std::size_t limit);
    // The head as the HTTP library's message (what the event stream's upgrade reads).
    http::request<http::empty_body> library_head() const;

private:
    void on_request_impl(http::verb method, beast::string_view method_text,
                         beast::string_view target, int version,
                         boost::system::error_code& ec) override;
    void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
    void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                       boost::system::error_code&) override;
    void on_header_impl(boost::system::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::system::error_code&) override;
    std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override;
    void on_chunk_header_impl(std::uint64_t, beast::string_view,
                              boost::system::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   boost::system::error_code& ec) override;
    void on_finish_impl(boost::system::error_code&) override {}

    Request request_;
    unsigned version_ = 11;
    std::size_t body_limit_ = 0;
};

// Waits for the first bytes of the next request and reads them. The wait only waits for the
// socket to be readable and the bytes are read once this coroutine runs again, so until the
// connection has seen its request the bytes stay where `request_waiting` finds them: a read that
// took them in at once would leave the connection looking idle until its coroutine resumed,
// which on a busy machine can be after the accept loop has picked it to make room. False once the
// peer has gone or the wait was cancelled.
asio::awaitable<bool> read_first_bytes(Conn& conn, beast::flat_buffer& buffer);

http::response<http::string_body> to_beast(Response r, unsigned version, bool keep_alive);

// Writes a reply whose length the route declared: the head, then the stream's pieces as they come
// (never more than the declared length). True when the connection can carry another request:
// nothing failed, and the body was as long as it said.
asio::awaitable<bool> write_declared(tcp::socket& socket, Response r, unsigned version,
                                     bool keep_alive);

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

// After a reply that left part of a request body unread: stop sending, then read and drop what
// the client still sends for a short while, so that closing does not reset the connection
// before the client has read the reply.
asio::awaitable<void> linger(tcp::socket& socket);

// Hands a reply to the socket (its phase is writing, since the handing over began). What the
// socket takes at once is written here, on the loop, and the connection counts as idle before
// those bytes go: the peer may act on its reply before this thread runs on, and the accept loop
// may pick whom to close at any moment. What does not go at once is written as the peer reads,
// and the connection counts as writing meanwhile. False when the connection failed.
asio::awaitable<bool> write_reply(Conn& conn, http::response<http::string_body>& res);

// The head the serializer would write for `to_beast(r, version, keep_alive)`, made from `r`
// directly, without the serializer's field set; none when `r` is one it would edit (a status
// without a body, its own connection, content-length or transfer-encoding field, a value with
// blanks at an end), which then goes through `to_beast`.
std::optional<std::string> plain_head(const Response& r, unsigned version, bool keep_alive);
// `write_reply` in two steps, for a head from `plain_head` and a caller that spares the coroutine
// when the socket takes all at once (usually): what it takes now, advancing `parts` past it (false
// when the connection failed), then, if anything is left, the rest as the peer reads.
bool write_now(Conn& conn, std::array<asio::const_buffer, 2>& parts);
inline bool all_written(const std::array<asio::const_buffer, 2>& parts) {
    return parts[0].size() + parts[1].size() == 0;
}
asio::awaitable<bool> write_rest(Conn& conn, std::array<asio::const_buffer, 2>& parts);

} // namespace quarn_core::server
