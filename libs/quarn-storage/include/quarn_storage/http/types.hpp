#pragma once
// Plain records of one outbound HTTP exchange: the request, the response (streamed or whole),
// the body stream and the one error type every outbound call reports.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_storage::http::types {

// Ordered (name, value) pairs. Duplicates are separate entries.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class HttpMethod : std::uint8_t { Get, Post };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url; // absolute URL
    HeaderList headers;
    // Sent as the request body when present, whatever the method.
    std::optional<std::string> body;
    // The transfer fails with Timeout once it moves fewer than `bytes_per_second` on average
    // over `seconds` (both directions count, so it also bounds a silent wait for the answer).
    struct LowSpeed {
        std::uint64_t bytes_per_second = 0;
        std::uint32_t seconds = 0;
    };
    std::optional<LowSpeed> low_speed = std::nullopt;

    static HttpRequest get(std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        return r;
    }
    static HttpRequest post(std::string url, std::optional<std::string> body = std::nullopt) {
        HttpRequest r;
        r.method = HttpMethod::Post;
        r.url = std::move(url);
        r.body = std::move(body);
        return r;
    }

    // Appends one header line; never replaces or merges.
    HttpRequest& with_header(std::string name, std::string value) & {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    HttpRequest&& with_header(std::string name, std::string value) && {
        headers.emplace_back(std::move(name), std::move(value));
        return std::move(*this);
    }
};

class HttpError {
public:
    struct Redirect {
        friend bool operator==(const Redirect&, const Redirect&) = default;
    };
    struct TooLarge {
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    struct Network {
        std::string message;
        friend bool operator==(const Network&, const Network&) = default;
    };
    using Variant = std::variant<Redirect, TooLarge, Timeout, Network>;

    HttpError(Redirect v) : value_(v) {}
    HttpError(TooLarge v) : value_(v) {}
    HttpError(Timeout v) : value_(v) {}
    HttpError(Network v) : value_(std::move(v)) {}

    static HttpError redirect() { return Redirect{}; }
    static HttpError too_large() { return TooLarge{}; }
    static HttpError timeout() { return Timeout{}; }
    static HttpError network(std::string message) { return Network{std::move(message)}; }

    const Variant& variant() const noexcept { return value_; }
    bool is_redirect() const noexcept { return std::holds_alternative<Redirect>(value_); }
    bool is_too_large() const noexcept { return std::holds_alternative<TooLarge>(value_); }
    bool is_timeout() const noexcept { return std::holds_alternative<Timeout>(value_); }
    const Network* network() const noexcept { return std::get_if<Network>(&value_); }

    // "redirect refused", "response too large", "timed out", or the network message itself.
    std::string display() const;

    friend bool operator==(const HttpError&, const HttpError&) = default;

private:
    Variant value_;
};

// One piece of the body, std::nullopt at its end, or the error that broke the transfer.
using ChunkResult = std::expected<std::optional<std::string>, HttpError>;

// A response body read piece by piece. Dropping it abandons the rest of the transfer.
class HttpBody {
public:
    virtual ~HttpBody() = default;
    virtual boost::asio::awaitable<ChunkResult> chunk() = 0;
};

// The standard reason phrase of a status code ("OK", "Not Found"), empty when it has none.
std::string_view reason_phrase(std::uint16_t status);

// The value of the first header named `name` (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// What a transport gives back as soon as the response head has arrived.
struct StreamResponse {
    std::uint16_t status = 0;
    std::string reason; // the standard phrase of `status`, never the peer's own
    HeaderList headers; // arrival order, lower-case names, visible-ASCII values only
    std::unique_ptr<HttpBody> body;
    bool redirected = false; // a redirect was followed to another URL

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

// The whole response with its body in memory.
struct HttpResponse {
    std::uint16_t status = 0;
    std::string reason;
    HeaderList headers;
    std::string body;
    bool redirected = false;

    std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
    bool ok() const noexcept { return status >= 200 && status <= 299; }
    // The body as UTF-8 text: invalid sequences become U+FFFD, a leading byte order mark goes.
    std::string text() const;
};

} // namespace quarn_storage::http::types
