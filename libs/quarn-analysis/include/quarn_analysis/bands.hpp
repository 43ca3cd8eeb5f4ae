#pragma once
// The spectral pass: seven band means, RMS, spectral centroid and flatness per envelope frame,
// from 4096-point frames with a symmetric Hann window; and the kick envelope (sub plus bass).
#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_analysis::bands {

struct Band {
    std::string_view name;
    double from_hz;
    double to_hz;
};

inline constexpr std::array<Band, 7> kBands{{{"sub", 20, 60},
                                             {"bass", 60, 160},
                                             {"lowMid", 160, 500},
                                             {"mid", 500, 1600},
                                             {"highMid", 1600, 4000},
                                             {"treble", 4000, 9000},
                                             {"air", 9000, 16000}}};

struct Spectral {
    std::vector<std::vector<double>> bands; // seven series in table order
    std::vector<double> rms;
    std::vector<double> centroid;
    std::vector<double> flatness;
};

// Each band's bin range [first, last) for a 4096-point spectrum at `sample_rate`.
std::array<std::pair<std::size_t, std::size_t>, 7> band_bins(double sample_rate);

Spectral spectral_pass(std::span<const float> signal, double sample_rate, double frame_rate);

std::vector<double> kick(const std::vector<std::vector<double>>& bands);

} // namespace quarn_analysis::bands
