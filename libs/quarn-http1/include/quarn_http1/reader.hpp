#pragma once
// One HTTP/1.1 message (a request or a response) read from bytes as they arrive, with every part
// a peer controls capped: the head, the number of fields, each chunk-size line, the trailer and
// the decoded body, which is counted against its cap as it arrives. Every byte is looked at once:
// a partial line waits in a buffer no larger than its cap, and nothing already taken is parsed
// again. The reader does no I/O and keeps no clock; its callers hold the whole exchange to a
// deadline. (The fuzz target builds this with clang 14, whose libstdc++ offers no std::expected:
// the outcome of a feed is the count taken and `error()`.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_http1 {

enum class Side : std::uint8_t { Request, Response };

struct Limits {
    std::size_t head = 16 * 1024; // the start line and the fields, line ends included
    std::size_t fields = 64;
    std::size_t chunk_line = 1024; // one chunk-size line with its extensions
    std::size_t trailer = 4 * 1024;
    std::size_t body = 1024 * 1024; // decoded bytes
};

struct Field {
    std::string name;  // lower case
    std::string value; // without the white space around it
};

struct Head {
    std::string method; // a request's
    std::string target;
    unsigned status = 0; // a response's
    unsigned minor = 1;  // HTTP/1.minor
    std::vector<Field> fields;

    // The first value of a field named `lower_name` (given in lower case).
    const std::string* first(std::string_view lower_name) const;
    std::size_t count(std::string_view lower_name) const;
    // HTTP/1.1 unless "close" is among the Connection tokens; HTTP/1.0 only with "keep-alive".
    bool keep_alive() const;
};

enum class Error : std::uint8_t {
    HeadTooLarge,
    TooManyFields,
    BadStartLine,
    BadField,
    BadLength,
    RepeatedLength,
    RepeatedAuthorization, // a request's: which of two would a check and a route each read?
    UnsupportedCoding,
    LengthAndChunked,
    BadChunk,
    ChunkLineTooLong,
    TrailerTooLarge,
    BodyTooLarge,
    CutShort,
};

// A short English text for logs and error values ("the head is too large", ...).
std::string_view describe(Error e);

// The status every server answers a request whose bytes broke this rule before it closes the
// connection: 501 for a transfer coding other than one "chunked", 413 for a body past its cap, 400
// for the rest; none for a request cut short (its peer went away, or never finished).
std::optional<unsigned> refusal_status(Error e);

enum class Phase : std::uint8_t { Head, Body, Done };

class Reader {
public:
    explicit Reader(Side side, Limits limits = {});

    // Takes bytes from the front of `bytes` and answers how many it took. It stops at the end of
    // the head, so that the caller can judge the head (a route's body cap, a token) before any of
    // the body is taken, and at the end of the message: what follows belongs to the next one.
    // When the bytes break a rule it takes nothing more and `error()` says which.
    std::size_t feed(std::string_view bytes);
    // The peer closed its side: a response body that runs to the close ends here (true); anything
    // else unfinished is cut short (false, and `error()` is CutShort).
    bool close();
    std::optional<Error> error() const noexcept;

    Phase phase() const noexcept { return phase_; }
    // Whether any byte of this message has been taken (a keep-alive connection that closes
    // before the next request has not started one).
    bool started() const noexcept { return started_; }
    const Head& head() const noexcept { return head_; }
    const std::string& body() const noexcept { return body_; }
    std::string take_body() { return std::move(body_); }

    // The declared length, when the head gave one.
    std::optional<std::uint64_t> content_length() const noexcept { return length_; }
    bool chunked() const noexcept { return chunked_; }
    // The body cap, which a caller may change once it has the head and before the body arrives
    // (a route's own cap).
    void limit_body(std::size_t limit) noexcept { limits_.body = limit; }
    std::size_t body_limit() const noexcept { return limits_.body; }
    // The head declares more than the body cap.
    bool declared_too_large() const noexcept { return length_ && *length_ > limits_.body; }

    // Ready for the next message on the same connection (the limits stay).
    void reset();

private:
    enum class State : std::uint8_t {
        StartLine,
        Fields,
        LengthBody,
        CloseBody,
        ChunkLine,
        ChunkData,
        ChunkEnd,
        Trailer,
        Done,
        Failed,
    };

    // Each step answers false once the reader has failed (`fail` records why).
    std::size_t step(std::string_view bytes);
    enum class Line : std::uint8_t { Partial, Whole, Failed };
    // Collects one line of at most `room` bytes (its CRLF included); a CR in it not followed by
    // LF fails it with `malformed`.
    Line collect(std::string_view bytes, std::size_t& used, std::size_t room, Error too_long,
                 Error malformed);
    bool head_line(std::string_view line);
    bool start_line(std::string_view line);
    bool field_line(std::string_view line);
    bool end_of_head();
    bool chunk_line(std::string_view line);
    bool trailer_line(std::string_view line);
    bool append_body(std::string_view bytes);
    bool fail(Error e);

    Side side_;
    Limits limits_;
    State state_ = State::StartLine;
    Error error_ = Error::CutShort; // the reason, once failed
    Phase phase_ = Phase::Head;
    bool started_ = false;
    Head head_;
    std::string body_;
    std::string line_; // the line being collected, its LF not yet seen
    std::size_t head_used_ = 0;
    std::size_t trailer_used_ = 0;
    std::uint64_t left_ = 0; // bytes of the declared length or of the current chunk
    std::optional<std::uint64_t> length_;
    bool chunked_ = false;
    unsigned interim_ = 0; // 1xx responses passed over
};

// The framing rules, usable on their own: a Content-Length value (digits only, no wrap) and a
// chunk size (hexadecimal digits, no wrap).
std::optional<std::uint64_t> parse_length(std::string_view value);
std::optional<std::uint64_t> parse_chunk_size(std::string_view digits);

} // namespace quarn_http1
