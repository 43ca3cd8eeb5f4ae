#pragma once
// The reader over a connected socket that blocks its thread, for the hand-written loopback peers
// (the agent bridge's server and Core client, the sibling outbox): every wait is bounded by one
// deadline that the caller sets for the whole exchange, so a peer that drips bytes gains nothing
// by keeping each read short.
#include "quarn_http1/inbox.hpp"
#include "quarn_http1/reader.hpp"
#include "quarn_http1/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace quarn_http1::socket {

using Clock = std::chrono::steady_clock;

struct Failure {
    enum class Kind : std::uint8_t {
        Closed,   // the peer closed before any byte of the message
        CutShort, // the peer closed inside the message
        TimedOut, // the deadline passed
        Io,       // a system call failed (`errno_value`)
        Http,     // the bytes broke a rule of the reader (`error`)
    };
    Kind kind = Kind::Closed;
    Error error = Error::CutShort;
    int errno_value = 0;

    // "operation timed out", the system's text, or the reader's.
    std::string text() const;
};

// Waits until the descriptor is ready for `events` (poll), false when the deadline passes first.
// A failing poll counts as ready: the call that follows reports the error.
bool wait_ready(int fd, short events, Clock::time_point deadline);

// A non-blocking TCP connection to `address`, made within the deadline; the descriptor is the
// caller's. Fails with Io (the connection's error) or TimedOut.
std::expected<int, Failure> connect(const sockaddr* address, socklen_t length,
                                    Clock::time_point deadline);

// Writes every byte (EINTR and short writes), within the deadline.
std::expected<void, Failure> send_all(int fd, std::string_view bytes, Clock::time_point deadline);

// One side of a connection read through a Reader. Bytes received past the message the reader is
// on (a pipelined next request) wait here for the next one; nothing is fed twice.
class Stream {
public:
    explicit Stream(int fd) : fd_(fd) {}

    // Feeds the reader until it has reached `phase` (Body: the head is whole; Done: the message
    // is), from the bytes waiting here first and then from the socket, within the deadline. At
    // the end of the stream the reader is told (a body that runs to the close ends there).
    std::expected<void, Failure> read_until(Reader& reader, Phase phase,
                                            Clock::time_point deadline);
    // Feeds the reader only from the bytes already received: true when it reached `phase`
    // without waiting for more.
    std::expected<bool, Failure> take_received(Reader& reader, Phase phase);
    // Bytes have been received that no reader has taken yet.
    bool has_received() const noexcept { return !inbox_.empty(); }
    // Waits for the first byte of the next message; false at the deadline or the end of the
    // stream (then nothing is lost: no message had begun).
    bool wait_for_message(Clock::time_point deadline);

    int fd() const noexcept { return fd_; }

private:
    std::expected<bool, Failure> feed_received(Reader& reader, Phase phase);
    // One receive into the buffer: its size, 0 at the end of the stream.
    std::expected<std::size_t, Failure> receive(Clock::time_point deadline);

    int fd_;
    Inbox inbox_;
};

} // namespace quarn_http1::socket
