#pragma once
// The output level of a new track's audio as three extra members of its record: truePeakDbtp,
// loudnessLufs (null when not measurable) and gainDb.
#include "quarn_library/json.hpp"
#include "quarn_library/log.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace quarn_library::output_level {

// What the media library's loudness meter reports for a WAV file.
struct OutputLevel {
    std::optional<double> true_peak_dbtp; // absent when the peak is 0
    std::optional<double> loudness_lufs;  // absent when none can be measured
    double gain_db = 0;
};

// The meter: WAV bytes in, the level or the code of the measurement's error ("non_finite_sample").
// Pure computation; callers run it on the blocking pool.
using LevelMeter =
    std::function<std::expected<OutputLevel, std::string>(std::span<const std::byte> wav)>;

// The same meter fed a WAV while it is written, so that the measure ends with the writing.
class LevelFeed {
public:
    virtual ~LevelFeed() = default;
    // The data's bytes in file order, whole frames at a time.
    virtual void push(std::span<const std::byte> data) = 0;
    // What the LevelMeter answers for `wav`, the finished file. Once.
    virtual std::expected<OutputLevel, std::string> finish(std::span<const std::byte> wav) = 0;
};

// The 16- or 24-bit PCM WAV to come, and how many frames it will hold.
struct FeedFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits = 16;
    std::uint64_t frames = 0;
};

// Starts a feed; callers without one measure the finished file with the LevelMeter.
using LevelFeedStart = std::function<std::unique_ptr<LevelFeed>(const FeedFormat& format)>;

// How the measuring task ended.
struct MeasureError {
    std::string code;
};
struct MeasurePanicked {};
using Measured = std::variant<OutputLevel, MeasureError, MeasurePanicked>;

json::JsonMap level_fields(const OutputLevel& level);

// The fields of a level; after an error or an abnormal end, the warning "output level not
// measured" with the error's code ("measure_panicked" for the abnormal end) and no fields.
json::JsonMap ingest_level_fields(const Measured& outcome, log::LogSink& log);

} // namespace quarn_library::output_level
