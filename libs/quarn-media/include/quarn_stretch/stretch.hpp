#pragma once
// Offline tempo and pitch change of a whole stereo track: up to six semitones either way, 70 %
// to 130 % of the tempo, formants optionally kept. A track of 20 s or more is stretched in
// overlapping pieces side by side, one per core the process may run on, a stretcher each, on
// threads of the call's own beside the caller's (the blocking pool's); a shorter one, or any
// track on one core, by one stretcher on the caller's thread. Nothing is cached between calls.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarn_stretch {

class StretchError {
public:
    struct Semitones {
        std::int32_t value;
    };
    struct Tempo {
        std::uint32_t value;
    };
    struct SampleRate {
        std::uint32_t rate;
    };
    struct LengthMismatch {
        std::uint64_t left;
        std::uint64_t right;
    };
    struct TooShort {
        std::uint64_t length;
    };
    struct TooLong {
        std::uint64_t length;
    };
    struct Engine {};
    using Variant =
        std::variant<Semitones, Tempo, SampleRate, LengthMismatch, TooShort, TooLong, Engine>;

    template <class V> StretchError(V v) : value_(std::move(v)) {}
    const Variant& variant() const noexcept { return value_; }
    template <class V> bool is() const noexcept { return std::holds_alternative<V>(value_); }
    std::string display() const;

private:
    Variant value_;
};

struct StretchParams {
    std::int32_t semitones = 0;
    std::uint32_t tempo_pct = 100; // above 100 the result is shorter
    bool keep_formant = false;

    // Nothing, or the first refusal: the semitones are checked before the tempo.
    std::expected<void, StretchError> validate() const;
};

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// n samples per channel become (n x 100 + tempo / 2) / tempo; always through the kit, also for
// 0 semitones at 100 %.
std::expected<Stereo, StretchError> stretch_offline(std::span<const float> left,
                                                    std::span<const float> right,
                                                    std::uint32_t sample_rate,
                                                    const StretchParams& params);

} // namespace quarn_stretch
