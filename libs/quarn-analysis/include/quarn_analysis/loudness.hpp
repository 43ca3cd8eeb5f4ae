#pragma once
// The loudness block: EBU R 128 integrated loudness and loudness range (the media library's meter;
// the tests hold it to libebur128's) and the largest sample level in dB.
#include "quarn_json/value.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace quarn_media::level::lufs {
class LoudnessMeter;
}

namespace quarn_analysis::loudness {

struct Loudness {
    std::optional<double> integrated_lufs;
    double true_peak_db = -120.0;
    std::optional<double> range;

    // {"integratedLufs", "truePeakDb", "range"}; absent values are null.
    quarn_json::Object to_json() const;
};

// The loudness block of two channels of `frames` frames each, handed over in blocks: blocks that
// are whole tenths of a second long (but the last) give the values of one pass over the whole,
// as the meter closes its blocks on those borders and nowhere else.
class LoudnessStream {
public:
    LoudnessStream(std::uint32_t rate, std::uint64_t frames);
    ~LoudnessStream();
    LoudnessStream(const LoudnessStream&) = delete;
    LoudnessStream& operator=(const LoudnessStream&) = delete;
    // Two blocks of one length (the meter takes the shorter one's length, the level both).
    void push(std::span<const float> left, std::span<const float> right);
    // The integrated loudness and the range; none when not measurable (a rate outside 16 Hz to
    // 2822.4 kHz, too few frames, or silence). Once.
    std::optional<std::pair<double, double>> r128();
    // The block: r128() and the largest sample level. Once, instead of r128().
    Loudness finish();

private:
    std::unique_ptr<quarn_media::level::lufs::LoudnessMeter> meter_;
    float peak_ = 0.0f;
};

std::optional<std::pair<double, double>>
loudness_r128(std::span<const float> left, std::span<const float> right, std::uint32_t rate);
Loudness analyse_loudness(std::span<const float> left, std::span<const float> right,
                          std::uint32_t rate);

} // namespace quarn_analysis::loudness
