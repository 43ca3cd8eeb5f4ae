#pragma once
// Log-mel spectrogram (dB, limited to top_db below the loudest value of the whole signal) and the
// onset-strength envelope: the mean positive dB rise of each log-mel frame over the frame `lag`
// before it, delayed by half a frame so value t describes the frame centred on t.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace quarn_analysis::onset {

struct OnsetParams {
    std::size_t hop = 512;
    std::size_t n_fft = 2048;
    std::size_t n_mels = 128;
    double top_db = 80.0;
    std::size_t lag = 1;
};

using LogMel = std::vector<std::vector<float>>;

// Stops with "n_fft >= 2 and hop >= 1" for a frame length below 2 or a hop of 0.
LogMel log_mel(std::span<const float> signal, const OnsetParams& params, double sample_rate);
// The log-mel spectrograms of one signal at params.hop and at `every` times it, from one walk
// over the finer frames: frame u of the coarser grid is frame every·u of the finer, so its values
// are the same; each grid keeps its own floor. `coarse_power`, when set, also receives the power
// spectrum of each coarse frame in order.
// The finer grid comes as one block (frame after frame): a four-minute song's is some 40000
// frames, each otherwise a block of its own, faulted in and freed one by one.
struct MelFrames {
    std::size_t frames = 0;
    std::size_t n_mels = 0;
    std::vector<float> values; // frames × n_mels

    std::size_t size() const { return frames; }
    std::span<const float> operator[](std::size_t t) const {
        return {values.data() + t * n_mels, n_mels};
    }
};
struct TwoGrids {
    MelFrames fine;
    LogMel coarse;
};
TwoGrids log_mel_two_grids(std::span<const float> signal, const OnsetParams& params,
                           std::size_t every, double sample_rate,
                           const std::function<void(std::span<const double>)>& coarse_power = {});
std::vector<double> onset_from_log_mel(const LogMel& frames, const OnsetParams& params);
std::vector<double> onset_from_log_mel(const MelFrames& frames, const OnsetParams& params);
std::vector<double> onset_strength(std::span<const float> signal, const OnsetParams& params,
                                   double sample_rate);

} // namespace quarn_analysis::onset

namespace quarn_analysis {
// The name the pipeline gives the same settings record.
using MelSettings = onset::OnsetParams;
} // namespace quarn_analysis
