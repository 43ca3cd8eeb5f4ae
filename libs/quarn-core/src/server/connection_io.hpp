#pragma once
// A connection's reads and writes for one exchange: the first bytes of a request, the reply
// (whole, or streamed to a declared length), then the lingering close after a body left unread.
// The request itself is read by `RequestReader` (request_reader.hpp).
#include "connection.hpp"
#include "internal.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::server {

namespace beast = boost::beast;
namespace http = beast::http;

// Lets what is queued on the connection's loop run, then resumes: the same as posting the
// coroutine there through its executor, without that road's type-erased hops and work tracking,
// which came to some 750 instructions a request, a fifteenth of the server's own per call.
asio::awaitable<void> yield_to(const asio::any_io_executor& loop);

// The first bytes of the next request, in two steps so that the usual case needs no coroutine of
// its own. Right after a reply the next request is seldom there yet, but when the loop has other
// connections ready it often is once their turns are over: so the connection first gives up its
// turn (`yield_to`), then tries a read (`try_first_bytes`), which under load spares the wait's
// re-arm (a system call) on most requests. A read that finds nothing goes on in
// `wait_first_bytes`: one more turn behind the others and a read, then waits and reads. A request
// that comes meanwhile is then answered in its turn, where the wait's wake-up would queue it
// behind a whole round of the loop's other connections.
//
// The wait only waits for the socket to be readable and the bytes are read once the coroutine
// runs again, so until the connection has seen its request the bytes stay where
// `request_waiting` finds them: a read that took them in at once would leave the connection
// looking idle until its coroutine resumed, which on a busy machine can be after the accept loop
// has picked it to make room.
enum class FirstBytes : std::uint8_t {
    Read,  // in the buffer
    None,  // nothing has come yet
    Ended, // the peer has gone, or the socket failed
};
FirstBytes try_first_bytes(Conn& conn, beast::flat_buffer& buffer);
// After a try found nothing; false once the peer has gone or the wait was cancelled.
asio::awaitable<bool> wait_first_bytes(Conn& conn, beast::flat_buffer& buffer);

http::response<http::string_body> to_beast(Response r, unsigned version, bool keep_alive);

// Writes a reply whose length the route declared: the head, then the stream's pieces as they come
// (never more than the declared length). True when the connection can carry another request:
// nothing failed, and the body was as long as it said.
asio::awaitable<bool> write_declared(tcp::socket& socket, Response r, unsigned version,
                                     bool keep_alive);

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

// Writes into `head` the head the serializer would write for `to_beast(r, version, keep_alive)`,
// made from `r` directly, without the serializer's field set; false (and `head` unspecified) when
// `r` is one it would edit (a status without a body, its own connection, content-length or
// transfer-encoding field, a value with blanks at an end), which then goes through `to_beast`.
bool plain_head(const Response& r, unsigned version, bool keep_alive, std::string& head);
// `write_reply` in two steps, for a head from `plain_head` and a caller that spares the coroutine
// when the socket takes all at once (usually): what it takes now, advancing `parts` past it (false
// when the connection failed), then, if anything is left, the rest as the peer reads.
bool write_now(Conn& conn, std::array<asio::const_buffer, 2>& parts);
// The pieces of a reply for `write_now`: a small body is copied behind `head`, so that the reply
// goes out in one send.
std::array<asio::const_buffer, 2> reply_parts(std::string& head, std::string_view body);
inline bool all_written(const std::array<asio::const_buffer, 2>& parts) {
    return parts[0].size() + parts[1].size() == 0;
}
asio::awaitable<bool> write_rest(Conn& conn, std::array<asio::const_buffer, 2>& parts);

} // namespace quarn_core::server
