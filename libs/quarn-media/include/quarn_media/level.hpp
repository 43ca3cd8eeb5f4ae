#pragma once
// How loud a WAV file is: integrated loudness after ITU-R BS.1770 (K-weighting, gated 400 ms
// blocks), with the loudness range for the music analysis, which measures with the same meter,
// and the 4x oversampled true peak, plus the decoding of a whole file into interleaved doubles
// that mastering works on. All pure; callers run them on the blocking pool.
#include "quarn_media/analysis.hpp"

#include <array>
#include <cstdint>
#include <memory>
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

// The same measure made while a WAV is written, so that it ends with the writing: fed the data's
// bytes in file order, whole frames at a time, in the format and frame count its header will state.
// The two meters read on a thread of their own; the feeder waits only when they are far behind.
// `finish` is given the finished file and answers what measure_output_level answers for it: from
// what was fed when the file holds that many frames in that format, else by reading the file.
// Dropped unfinished, it stops its threads.
class OutputLevelFeed {
public:
    // `format`: the channels, rate, codec, bits, block alignment and frames of the file to come.
    explicit OutputLevelFeed(const wav::WavFacts& format);
    ~OutputLevelFeed();
    OutputLevelFeed(const OutputLevelFeed&) = delete;
    OutputLevelFeed& operator=(const OutputLevelFeed&) = delete;
    void push(std::span<const std::byte> data);
    // Once.
    Result<OutputLevel> finish(wav::Bytes wav);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace quarn_media::level

namespace quarn_media::level::lufs {

// Integrated loudness in LUFS; none for no channel, a rate that is not positive, less than one
// 400 ms block, or nothing above the gates.
std::optional<double> integrated_lufs(std::span<const double> interleaved, std::uint32_t channels,
                                      double sample_rate);

// The program's one loudness meter, fed in order by frames or by runs of planar channels: the
// integrated loudness of BS.1770 (400 ms blocks every 100 ms, gated at -70 LUFS and 10 LU below
// the mean) and, when asked for, the loudness range of EBU Tech 3342 (3 s short-term blocks every
// second, gated at -70 LUFS and 20 LU below the mean, the 10th to the 95th percentile).
class LoudnessMeter {
public:
    // `frames` is how many frames will come; frames after the last whole block do not count.
    LoudnessMeter(std::uint32_t channels, double sample_rate, std::uint64_t frames,
                  bool with_range = false);
    // `frame` holds one value per channel.
    void push(const double* frame);
    // Whole frames, one value per channel each.
    void push_interleaved(std::span<const double> samples);
    // `frames` frames, one array per channel (the meter's channel count of them).
    void push_planar(std::span<const float* const> channels, std::uint64_t frames);
    // The integrated loudness; none when not measurable or when fewer frames came than announced.
    std::optional<double> finish();
    // After `finish`, for a meter with range: the loudness range in LU, 0 when no short-term
    // block passed the gates.
    double range() const;

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    using Lanes = double __attribute__((vector_size(16)));
    // Two channels side by side, one per lane; a channel of its own leaves the second lane 0.
    struct PairState {
        Lanes x1{}, x2{}, y1{}, y2{}; // stage 1
        Lanes z1{}, z2{};             // stage 2 outputs (its inputs are y)
        std::uint32_t first = 0, second = 0;
        bool single = false;
        double w0 = 1, w1 = 1;
    };
    // Blocks of `length` frames every `hop` frames, and the energies of those closed so far.
    struct Series {
        std::uint64_t length = 0, hop = 0, count = 0;
        std::uint64_t next_start = 0; // index of the next block whose start is ahead
        std::uint64_t next_end = 0;   // index of the next block whose end is ahead
        std::vector<double> energies;
    };
    struct Segment {
        std::uint64_t start;
        double sum;
    };
    template <class Read> void feed(const Read& read, std::uint64_t frames);
    template <class Read> void run(const Read& read, std::uint64_t from, std::uint64_t count);
    void cut();

    std::uint32_t channels_;
    bool measurable_ = false;
    Biquad shelf_{};
    Biquad high_pass_{};
    std::vector<PairState> pairs_;
    Series gating_, short_term_;
    std::uint64_t position_ = 0;
    std::uint64_t last_end_ = 0; // frames from here on do not count
    std::uint64_t next_cut_ = 0;
    std::uint64_t segment_start_ = 0;
    double segment_sum_ = 0;
    std::vector<Segment> segments_; // closed segments of the blocks still open
    double range_ = 0;
};

} // namespace quarn_media::level::lufs

namespace quarn_media::level::true_peak {

// The 4x oversampled peak (the samples included) as a linear amplitude; 0 for no channel or no
// sample.
double true_peak(std::span<const double> interleaved, std::uint32_t channels);
// The larger of `floor` and the true peak: what lies under the floor is not evaluated, so asking
// whether a signal passes a level costs little where it stays well below it.
double peak_above(std::span<const double> interleaved, std::uint32_t channels, double floor);

// The same with a second reading beside the meter's: that of the 49-tap Hann-windowed sinc at
// four times the rate that common meters (libebur128) interpolate with, whose passband ripple
// reads some high tones up to a tenth of a dB higher. A signal held under a level by it stays
// under that level by either meter.
double checked_peak_above(std::span<const double> interleaved, std::uint32_t channels,
                          double floor);
// Per frame, the largest checked value of its channels (its samples and the phases of both
// interpolators towards the next frame), the signal taken whole with zeros around it; the
// positions before the first frame and after the last count to the frame beside them. Their
// largest is the checked peak.
std::vector<double> frame_peaks(std::span<const double> interleaved, std::uint32_t channels);
// The same, with the signal's true peak (the meter's own reading alone) found on the way.
std::vector<double> frame_peaks(std::span<const double> interleaved, std::uint32_t channels,
                                double& true_peak);

namespace detail {
// The vector width (8, 4 or 2 doubles) of the peak's kernel, where the processor has it; 0 goes
// back to the widest. For tests: every width gives the same bits.
bool use_width(int width);
} // namespace detail

// The same measurement fed one frame at a time.
class TruePeakMeter {
public:
    explicit TruePeakMeter(std::uint32_t channels);
    void push(const double* frame);
    // Whole frames, one value per channel each: the same as pushing them one by one.
    void push_interleaved(std::span<const double> samples);
    double finish();

    static constexpr std::size_t kTaps = 24;
    // Per tap the coefficients of the phases 0.25, 0.5 and 0.75 side by side (the fourth is 0),
    // so the three sums advance together tap by tap.
    using Coefficients = std::array<std::array<double, 4>, kTaps>;

private:
    std::uint32_t channels_;
    // The last 23 frames fed (zeros before the first), interleaved: with the frames of a push
    // they hold every window the push completes, which the peak's kernel then reads in one run.
    std::vector<double> tail_;
    std::vector<double> work_;
    std::uint64_t fed_ = 0;
    double peak_ = 0;
};

} // namespace quarn_media::level::true_peak
