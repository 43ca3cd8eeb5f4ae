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
    using Entry = std::pair<std::string, std::string>;
    Headers() = default;
    Headers(const Headers& other) : entries_(other.entries().begin(), other.entries().end()) {
        size_ = entries_.size();
    }
    Headers& operator=(const Headers& other) {
        if (this != &other) *this = Headers(other);
        return *this;
    }
    Headers(Headers&& other) noexcept
        : entries_(std::move(other.entries_)), size_(std::exchange(other.size_, 0)) {}
    Headers& operator=(Headers&& other) noexcept {
        entries_ = std::move(other.entries_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    // Names are compared without regard to ASCII case.
    void add(std::string_view name, std::string_view value);
    void reserve(std::size_t count) { entries_.reserve(count); }
    // Empties the set; the room its entries took is kept for the next request on a connection.
    void clear() noexcept { size_ = 0; }
    // The first value of the header, however it is made up.
    const std::string* first_raw(std::string_view name) const;
    // Every value, in the order received.
    std::vector<std::string_view> all(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    bool contains(std::string_view name) const { return first_raw(name) != nullptr; }
    std::span<const Entry> entries() const noexcept { return {entries_.data(), size_}; }

private:
    std::vector<Entry> entries_; // lower-case names; the first `size_` are the set's
    std::size_t size_ = 0;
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
