#pragma once
// The one way the trust library fetches documents whose authenticity it checks afterwards (the
// signed catalog and its signature, update feeds, release signature documents, installers).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn_trust::fetch {

// Request headers as (name, value) pairs, added in order.
using Headers = std::vector<std::pair<std::string, std::string>>;

class FetchError {
public:
    // The HTTP layer's own error text ("redirect refused", "timed out", a network message).
    static FetchError message(std::string text);
    // An answer whose status is outside 200-299, for the URL that was requested.
    static FetchError status(std::uint16_t code, std::string reason, std::string url);

    // The message itself, or "<code> <reason> for <url>" ("404 Not Found for https://...").
    std::string display() const;
    // "Error: " followed by display(): the form the shell updater reports.
    std::string js_string() const;

    // The status code of the status form; none for the message form. Decisions about what an
    // answer means are taken from this, never from the display text.
    std::optional<std::uint16_t> status_code() const;

    bool operator==(const FetchError&) const = default;

private:
    bool is_status_ = false;
    std::uint16_t code_ = 0;
    std::string reason_; // status form
    std::string text_;   // message form: the text; status form: the URL
};

template <class T> using FetchResult = std::expected<T, FetchError>;

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // The body bytes unchanged.
    virtual boost::asio::awaitable<FetchResult<std::string>> fetch_bytes(std::string url,
                                                                         Headers headers) = 0;
    // The body as UTF-8 text: invalid sequences become U+FFFD, one leading byte-order mark goes.
    virtual boost::asio::awaitable<FetchResult<std::string>> fetch_text(std::string url,
                                                                        Headers headers) = 0;
    // Told the bytes received so far and the declared length, if any, after every piece.
    using Received =
        std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
    // fetch_bytes that reports how far the body has come; without an override it reports
    // nothing until the end.
    virtual boost::asio::awaitable<FetchResult<std::string>>
    fetch_bytes_reporting(std::string url, Headers headers, Received received) {
        (void)received;
        auto whole = fetch_bytes(std::move(url), std::move(headers));
        co_return co_await std::move(whole);
    }
};

} // namespace quarn_trust::fetch
