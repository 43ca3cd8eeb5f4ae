#pragma once
// Planning a media reply from the method, the Range header and the file size alone, before any
// byte is read: 200 for the whole file, 206 for one satisfiable interval, 416 for a malformed or
// unsatisfiable bytes range, 405 for methods other than GET and HEAD. Several ranges are never
// served; the whole file is.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_media::range {

struct ByteRange {
    enum class Kind { Whole, Range, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0; // inclusive; Range only
    std::uint64_t end = 0;   // inclusive; Range only
    bool operator==(const ByteRange&) const = default;

    static ByteRange whole() { return {}; }
    static ByteRange unsatisfiable() { return {Kind::Unsatisfiable, 0, 0}; }
    static ByteRange of(std::uint64_t start, std::uint64_t end) {
        return {Kind::Range, start, end};
    }
};

struct MediaPlan {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> body; // inclusive interval of the file
    std::map<std::string, std::string> headers;                  // sorted by name
    std::uint16_t status = 200;
    bool operator==(const MediaPlan&) const = default;
};

struct Digits {
    bool overflowed = false;
    std::uint64_t value = 0;
};

// For texts of ASCII digits only: leading zeros skipped, an empty rest is 0.
Digits digits(std::string_view text);

ByteRange parse_byte_range(std::optional<std::string_view> header, std::uint64_t size);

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
