#pragma once
// Chunked transfer coding (RFC 9112, section 7.1) as the Core's HTTP clients read it, and the
// bound on its metadata that both clients share: a chunk size line with its extensions, and the
// trailer section, are held whole only up to a fixed size. A peer that sends an endless
// extension or endless trailers is refused as too large after that many bytes, instead of
// being read until some time limit ends the exchange.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn_storage::http::chunked {

// The longest chunk size line, extensions included, that is accepted.
inline constexpr std::size_t kMaxChunkLine = 64 * 1024;
// The most trailer bytes one body may have, every line and the final empty line together.
inline constexpr std::size_t kMaxTrailers = 256 * 1024;

// Turns the coded bytes of one body, fed in pieces of any size, into the body's own bytes.
class Decoder {
public:
    enum class Status : std::uint8_t {
        More,      // the body goes on
        Done,      // the last chunk and the trailers have come; later bytes are ignored
        TooLarge,  // a chunk size line or the trailers passed their bound
        Malformed, // not chunked coding
    };

    // Appends the body bytes found in `coded` to `body`. Once the status is no longer More it
    // stays what it is, and nothing more is appended.
    Status feed(std::string_view coded, std::string& body);
    Status status() const noexcept { return status_; }

private:
    enum class State : std::uint8_t { Size, Data, DataEnd, Trailers };

    Status take_size_line();

    State state_ = State::Size;
    Status status_ = Status::More;
    std::string line_;            // the current size line or trailer line, without its LF
    std::uint64_t remaining_ = 0; // of the current chunk's data
    bool saw_cr_ = false;         // after a chunk's data: its CR came, its LF has not
    std::size_t trailer_bytes_ = 0;
};

} // namespace quarn_storage::http::chunked
