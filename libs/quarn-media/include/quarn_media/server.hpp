#pragma once
// The media routes' replies, free of any HTTP library: a status, headers in order and an
// optional body produced piece by piece while it is sent. The Core server writes them out.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn_media::server {

// A body read while it is sent: each call gives the next piece, an empty piece at the end, or an
// error after which the reply is cut short. One call at a time.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    virtual boost::asio::awaitable<std::expected<std::string, std::error_code>> next() = 0;
};

struct MediaResponse {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::shared_ptr<BodyStream> body; // none: no body

    // Replaces any header of the same name (compared without regard to ASCII case).
    void set(std::string_view name, std::string_view value);
    const std::string* get(std::string_view name) const;
};

// 404, no body, "content-length" "0".
MediaResponse not_found();

// "cache-control" "no-store" and "referrer-policy" "no-referrer", replacing any of those names.
MediaResponse harden(MediaResponse response);

// `harden`, then "x-content-type-options" "nosniff" on statuses of 400 and above. Every reply of
// the media routes passes through it.
MediaResponse finish(MediaResponse response);

} // namespace quarn_media::server
