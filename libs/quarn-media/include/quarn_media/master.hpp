#pragma once
// Mastering one WAV file to a target integrated loudness under a true-peak ceiling: the gain that
// reaches the target, a look-ahead limiter that holds every true peak under the ceiling, up to
// five correcting passes, and the result written as a 32-bit float WAV with its report.
#include "quarn_media/level.hpp"

#include "quarn_contract/master.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_media::master {

// The report has exactly the shape of the shared record the mastering channel returns.
using MasterReport = quarn_contract::master::MasterReport;

// A fixed snake_case code and a message, shown as the message alone.
struct MasterError {
    std::string_view code;
    std::string message;
    const std::string& display() const noexcept { return message; }
    bool operator==(const MasterError&) const = default;
};

inline constexpr double kMaxGainDb = 24.0;
inline constexpr double kToleranceLu = 0.05;
inline constexpr double kMinGainStepDb = 0.001;
inline constexpr int kMaxPasses = 6;
inline constexpr double kThresholdFactor = 0.9977000638225533; // 0.02 dB under the ceiling

// Reads the source, masters it and publishes the destination, which must not exist: the bytes
// go to a fresh temporary sibling (created exclusively, never through a link), are synced, and
// are renamed into place only if nothing has appeared there meanwhile. No partial destination
// survives a failure and an existing destination is never touched.
std::expected<MasterReport, MasterError> master_file(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     double target_lufs, double ceiling_dbtp);

} // namespace quarn_media::master

namespace quarn_media::master::run {

struct Mastered {
    MasterReport report;
    std::vector<std::byte> wav; // the mastered 32-bit float WAV
};

std::expected<Mastered, MasterError> master_wav(wav::Bytes bytes, double target_lufs,
                                                double ceiling_dbtp);

} // namespace quarn_media::master::run

namespace quarn_media::master::limiter {

// One value per frame: the largest checked true peak (`level::true_peak::frame_peaks`) of its
// 32-frame block and 24 frames on each side, an upper bound of the local inter-sample peak.
std::vector<double> peak_envelope(std::span<const double> interleaved, std::uint32_t channels);
// The same, with the signal's true peak found on the way.
std::vector<double> peak_envelope(std::span<const double> interleaved, std::uint32_t channels,
                                  double& true_peak);

struct Limited {
    std::vector<double> samples;
    double max_reduction_db = 0; // positive; 0 when the limiter never acted
};

Limited limit(std::span<const double> interleaved, std::uint32_t channels,
              std::span<const double> envelope, double gain, double ceiling, double sample_rate);
// The same into the samples buffer of an earlier result, which it takes over: a four-minute
// master's output is some 180 MB, which a new buffer would have the system clear again.
Limited limit(std::span<const double> interleaved, std::uint32_t channels,
              std::span<const double> envelope, double gain, double ceiling, double sample_rate,
              Limited reused);

} // namespace quarn_media::master::limiter

namespace quarn_media::master::writer {

// Header bytes before the samples of a float WAV below: RIFF, the 18-byte "fmt " chunk, "fact"
// and the "data" chunk header.
inline constexpr std::size_t kFloatWavHeaderBytes = 58;

// A WAV of 32-bit IEEE floats (each sample rounded to single precision, not clamped), with the
// extended format chunk and the "fact" chunk that a float WAV carries.
std::vector<std::byte> float_wav(std::span<const double> interleaved, std::uint32_t channels,
                                 std::uint32_t sample_rate);
// The same for samples that are single precision already (stem mixes): their bits as they are.
std::vector<std::byte> float_wav(std::span<const float> interleaved, std::uint32_t channels,
                                 std::uint32_t sample_rate);

} // namespace quarn_media::master::writer
