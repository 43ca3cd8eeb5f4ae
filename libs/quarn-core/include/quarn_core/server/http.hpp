#pragma once
// The HTTP request and reply as the Core's routes see them, free of the HTTP library: the
// connection code fills a Request (header names lower-cased, body read under the route's limit)
// and writes the Response back.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn_core::server {

class Headers {
public:
    using Entry = std::pair<std::string_view, std::string_view>;
    // Names are compared without regard to ASCII case.
    void add(std::string_view name, std::string_view value);
    void reserve(std::size_t count) { spans_.reserve(count); }
    // For a reader that holds a whole head: each field as the places of its name and value in
    // the head (both visible ASCII), then the head itself, copied once. An empty set only.
    void add_in_head(std::size_t name_at, std::size_t name_size, std::size_t value_at,
                     std::size_t value_size);
    void keep_head(std::string_view head);
    // Empties the set; the room its entries took is kept for the next request on a connection.
    void clear() noexcept {
        text_.clear();
        spans_.clear();
    }
    // The first value of the header, however it is made up.
    std::optional<std::string_view> first_raw(std::string_view name) const;
    // The first value when it is visible ASCII (tabs allowed); nothing otherwise.
    std::optional<std::string_view> first_visible(std::string_view name) const;
    // Every value, in the order received.
    std::vector<std::string_view> all(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    bool contains(std::string_view name) const { return first_raw(name).has_value(); }
    std::size_t size() const noexcept { return spans_.size(); }
    // The entries in the order received (lower-case names), valid while the set is unchanged.
    Entry entry(std::size_t i) const noexcept;
    std::vector<Entry> entries() const;

private:
    // Names and values live in one text, so a request's fields cost no allocation of their own
    // once a connection's first request has made the room.
    struct Span {
        std::uint32_t name_at, name_size;
        std::uint32_t value_at, value_size;
        bool visible; // known to be visible ASCII (tabs allowed): lookups need not look again
    };
    std::string_view name_of(const Span& s) const noexcept {
        return {text_.data() + s.name_at, s.name_size};
    }
    std::string_view value_of(const Span& s) const noexcept {
        return {text_.data() + s.value_at, s.value_size};
    }
    const Span* first(std::string_view name) const noexcept;
    std::string text_;
    std::vector<Span> spans_;
};

// Every byte is visible ASCII (0x20-0x7E) or a horizontal tab.
bool visible_ascii(std::string_view text);

// The first value of the header when it is visible ASCII; nothing otherwise.
std::optional<std::string> header(const Headers& headers, std::string_view name);
// As `header`, without a copy: valid while `headers` is unchanged.
std::optional<std::string_view> header_view(const Headers& headers, std::string_view name);

enum class BodyStatus : std::uint8_t {
    Complete,   // read whole, within the limit
    TooLarge,   // longer than the route's limit (reading stopped there)
    Unreadable, // the connection failed while reading it
    Malformed,  // its framing broke a rule of the one HTTP/1.1 reader (a chunk line, a trailer)
};

// The two ends of the TCP connection a request came in on (numeric addresses).
struct Endpoints {
    std::string peer_address;
    std::uint16_t peer_port = 0;
    std::string local_address;
    std::uint16_t local_port = 0;
};

struct Request {
    std::string method;
    std::string target;                   // as received
    std::string path;                     // the target's path ("/" when it has none)
    std::optional<std::string> authority; // of an absolute-form target
    Headers headers;
    std::string body;
    BodyStatus body_status = BodyStatus::Complete;
    // Set by the guard when the agent token admitted the request.
    bool agent_caller = false;
    // Set by the connection; the sibling pair route maps the peer to its process.
    std::optional<Endpoints> endpoints;

    // Empties it for the next request on the same connection, keeping the room its texts took
    // (but not a large body's).
    void clear();
};

// A reply body made while it is written (a media file read in pieces): each call gives the next
// piece, an empty piece at the end, or an error, which cuts the reply short.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<std::expected<std::string, std::error_code>> next() = 0;
};

struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, the body comes from the stream and `body` is not sent.
    std::shared_ptr<BodyStream> stream;
    // The route's own Content-Length header is sent as it is (a HEAD reply, a streamed body);
    // otherwise it is the length of `body`. A streamed reply that ends short of it closes the
    // connection.
    bool declared_length = false;

    void set(std::string_view name, std::string_view value); // replaces
    void append(std::string_view name, std::string_view value);
    const std::string* get(std::string_view name) const;
};

} // namespace quarn_core::server
