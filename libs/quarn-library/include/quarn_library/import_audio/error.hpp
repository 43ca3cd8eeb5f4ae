#pragma once
// Why an audio import failed: the developer text (`display`), the stable code the import
// gesture's reply carries and the sentence the user reads.
#include "quarn_library/error.hpp"

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_library::import_audio::error {

// The largest source an import reads (500 MiB).
inline constexpr std::uint64_t kMaxSourceBytes = 524'288'000;
// The longest audio an import keeps, in seconds (20 minutes).
inline constexpr double kMaxSeconds = 1200.0;
// The largest WAV a decode may make, its 44-byte header included (1 GiB): twice the largest
// source, so a lossless file compressed at 2:1 still fits, and 20 minutes of 96 kHz stereo at 24
// bits. Checked from the stream's stated length before decoding and again with every block, so
// a small file that announces hours of many channels is refused before anything is decoded.
inline constexpr std::uint64_t kMaxDecodedBytes = 1'073'741'824;

struct RightsRequired {};
struct TooLarge {
    std::uint64_t bytes = 0;
};
struct TooLong {
    double seconds = 0;
};
struct Unsupported {
    std::string text;
};
struct Corrupt {
    std::string text;
};
struct Unreadable {
    quarn_library::error::IoError error;
};
struct Refused {
    quarn_library::error::LibraryError error;
};
// The WAV the source decodes to (from its stated length, or as decoded so far) would hold more
// than kMaxDecodedBytes.
struct DecodedTooLarge {
    std::uint64_t bytes = 0;
};

class ImportError {
public:
    using Variant = std::variant<RightsRequired, TooLarge, TooLong, Unsupported, Corrupt,
                                 Unreadable, Refused, DecodedTooLarge>;
    template <class V>
    requires std::constructible_from<Variant, V&&> ImportError(V&& v) : v_(std::forward<V>(v)) {}

    static ImportError unsupported(std::string text) {
        return ImportError(Unsupported{std::move(text)});
    }
    static ImportError corrupt(std::string text) { return ImportError(Corrupt{std::move(text)}); }

    const Variant& get() const noexcept { return v_; }
    template <class V> const V* as() const noexcept { return std::get_if<V>(&v_); }

    std::string display() const;
    std::string_view code() const noexcept;
    std::string_view user_message() const noexcept;

private:
    Variant v_;
};

} // namespace quarn_library::import_audio::error
