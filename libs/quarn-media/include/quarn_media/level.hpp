#pragma once
// How loud a WAV file is: integrated loudness after ITU-R BS.1770 (K-weighting, gated 400 ms
// blocks) and the 4x oversampled true peak, plus the decoding of a whole file into interleaved
// doubles that mastering works on. All pure; callers run them on the blocking pool.
#include "quarn_media/analysis.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarn_media::level {

using analysis::Result;
using analysis::WavAnalysisError;

struct DecodedWav {
    wav::WavFacts facts;
    // frames x channels values, frame by frame, at full scale 1.0.
    std::vector<double> samples;
};

// The whole file, by the analysis' sample rule and limits; a non-finite float sample is refused.
Result<DecodedWav> decode(wav::Bytes bytes);

// What `decode` would refuse, found without keeping any sample: the facts of a file that
// decodes, or `decode`'s own error (a non-finite float sample included). Integer PCM is not read.
Result<wav::WavFacts> check_decodable(wav::Bytes bytes);

// The level the library records for a new track.
struct OutputLevel {
    std::optional<double> true_peak_dbtp; // rounded to 0.01; absent for digital silence
    std::optional<double> loudness_lufs;  // rounded to 0.01; absent when not measurable
    double gain_db = 0; // never positive: what brings the true peak down to -1 dBTP
    bool operator==(const OutputLevel&) const = default;
};

// The file is read once in place; no decoded copy is held.
Result<OutputLevel> measure_output_level(wav::Bytes bytes);

} // namespace quarn_media::level

namespace quarn_media::level::lufs {

// Integrated loudness in LUFS; none for no channel, a rate that is not positive, less than one
// 400 ms block, or nothing above the gates.
std::optional<double> integrated_lufs(std::span<const double> interleaved, std::uint32_t channels,
                                      double sample_rate);

// The same measurement fed one frame at a time.
class LoudnessMeter {
public:
    LoudnessMeter(std::uint32_t channels, double sample_rate, std::uint64_t frames);
    // `frame` holds one value per channel.
    void push(const double* frame);
    std::optional<double> finish();

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    struct State {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0; // stage 1
        double z1 = 0, z2 = 0;                 // stage 2 outputs (its inputs are y)
    };
    struct Segment {
        std::uint64_t start;
        double sum;
    };
    void boundary(std::uint64_t position);

    std::uint32_t channels_;
    bool measurable_ = false;
    std::uint64_t block_ = 0;
    std::uint64_t hop_ = 0;
    std::uint64_t blocks_ = 0;
    Biquad shelf_{};
    Biquad high_pass_{};
    std::vector<double> weights_;
    std::vector<State> state_;
    std::uint64_t position_ = 0;
    std::uint64_t next_start_ = 0; // index of the next block whose start is ahead
    std::uint64_t next_end_ = 0;   // index of the next block whose end is ahead
    std::uint64_t segment_start_ = 0;
    double segment_sum_ = 0;
    std::vector<Segment> segments_; // closed segments of the blocks still open
    std::vector<double> energies_;
};

} // namespace quarn_media::level::lufs

namespace quarn_media::level::true_peak {

// The 4x oversampled peak (the samples included) as a linear amplitude; 0 for no channel or no
// sample.
double true_peak(std::span<const double> interleaved, std::uint32_t channels);

// The same measurement fed one frame at a time.
class TruePeakMeter {
public:
    explicit TruePeakMeter(std::uint32_t channels);
    void push(const double* frame);
    double finish();

private:
    void evaluate();

    std::uint32_t channels_;
    std::vector<double> history_; // per channel 48 values: a ring written twice
    // Per channel, one past the last frame that could still raise the peak: a window without such
    // a frame cannot interpolate above the peak found so far and is not evaluated.
    std::vector<std::uint64_t> loud_until_;
    std::uint64_t fed_ = 0;
    double peak_ = 0;
};

} // namespace quarn_media::level::true_peak
