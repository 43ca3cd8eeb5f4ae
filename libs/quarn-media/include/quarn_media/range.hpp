#pragma once
// Planning a media reply from the method, the Range header and the file size alone, before any
// byte is read: 200 for the whole file, 206 for one satisfiable interval, 416 for a malformed or
// unsatisfiable bytes range, 405 for methods other than GET and HEAD. The Range header is read by
// the one Range rule of quarn-http1: several ranges are never served; the whole file is.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_media::range {

struct MediaPlan {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> body; // inclusive interval of the file
    std::map<std::string, std::string> headers;                  // sorted by name
    std::uint16_t status = 200;
    bool operator==(const MediaPlan&) const = default;
};

MediaPlan plan_media_response(std::string_view method, std::optional<std::string_view> range,
                              std::uint64_t size, std::string_view content_type);

} // namespace quarn_media::range

namespace quarn_media::slice {

// The plan, with a 206 body cut to at most `slice_bytes` (the client asks again for the rest).
range::MediaPlan plan_sliced_media_response(std::string_view method,
                                            std::optional<std::string_view> range,
                                            std::uint64_t size, std::string_view content_type,
                                            std::uint64_t slice_bytes);

} // namespace quarn_media::slice
