#pragma once
// The one way the trust library fetches documents whose authenticity it checks afterwards (the
// signed catalog and its signature, update feeds, release signature documents, installers).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// What a fetch is for. Each kind has its own size cap, checked while the body arrives.
enum class Kind : std::uint8_t {
    Catalog,         // a signed plug-in catalog
    Signature,       // the detached signature of a catalog
    Feed,            // the update feed, "latest.json"
    ReleaseDocument, // the signed release document beside an installer
    Installer,       // an installer, streamed to its file (never held whole)
};

// The largest body a fetch of the kind takes; a longer one fails with the HTTP layer's
// "response too large" once the body passes it.
constexpr std::uint64_t max_bytes(Kind kind) {
    switch (kind) {
    case Kind::Catalog:
        // A catalog lists every pack version with its whole manifest: a few kilobytes each, so
        // thousands of entries fit.
        return 4ull << 20;
    case Kind::Signature:
        // 64 signature bytes are 88 base64 characters; the rest is room for line breaks.
        return 4ull << 10;
    case Kind::Feed:
        // A version and one address per platform, with room for members the reader skips.
        return 256ull << 10;
    case Kind::ReleaseDocument:
        // Five short members (a version, a file name, two base64 texts of 88 characters).
        return 64ull << 10;
    case Kind::Installer:
        // Written to its file as it comes: the cap bounds the disk it may take, not memory.
        return 1ull << 30;
    }
    return 0;
}

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // The body bytes unchanged.
    virtual boost::asio::awaitable<FetchResult<std::string>>
    fetch_bytes(std::string url, Headers headers, Kind kind) = 0;
    // The body as UTF-8 text: invalid sequences become U+FFFD, one leading byte-order mark goes.
    virtual boost::asio::awaitable<FetchResult<std::string>>
    fetch_text(std::string url, Headers headers, Kind kind) = 0;
    // Told the bytes received so far and the declared length, if any, after every piece.
    using Received =
        std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
    // Takes each piece of the body in order; an error text ends the fetch with that message.
    using Piece = std::function<std::expected<void, std::string>(std::string_view bytes)>;
    // The body handed to `piece` as it arrives, never kept whole; the number of bytes.
    virtual boost::asio::awaitable<FetchResult<std::uint64_t>>
    fetch_streamed(std::string url, Headers headers, Kind kind, Piece piece, Received received) = 0;
};

} // namespace quarn_trust::fetch
