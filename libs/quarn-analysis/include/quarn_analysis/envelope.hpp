#pragma once
// The per-track envelope features at the envelope frame rate (25 per second, 12.5 above 600 s)
// and their compact encoding for the document's "envelopes" block.
#include "quarn_analysis/bands.hpp"
#include "quarn_analysis/stereo.hpp"
#include "quarn_json/value.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarn_analysis::envelope {

struct Features {
    std::vector<std::vector<double>> bands; // sub, bass, lowMid, mid, highMid, treble, air
    std::vector<double> rms;
    std::vector<double> centroid;
    std::vector<double> flatness;
    std::vector<double> harmonic;
    std::vector<double> percussive;
    std::vector<double> width;
    std::vector<double> balance;
};

// 25.0 up to 600 s, 12.5 above.
double frame_rate_for(double duration);

// The frame hop at sr and the frame count of a track of `samples` samples.
std::pair<std::size_t, std::size_t> frame_grid(double sr, std::size_t samples);

Features features(std::span<const float> left, std::span<const float> right,
                  std::span<const float> mid, double sr, double sr2, std::span<const float> mid2);

// The two halves of features(), for a caller that folds the channels into the mid signal in
// place: the stereo series of a track of `samples` samples at sr first, then the rest from the
// mid signals.
stereo::StereoSeries stereo_series(std::span<const float> left, std::span<const float> right,
                                   double sr, std::size_t samples);
Features features_from_mid(stereo::StereoSeries stereo, std::span<const float> mid, double sr,
                           double sr2, std::span<const float> mid2);
// features_from_mid with the spectral pass over the mid signal (of `samples` samples at sr)
// made beforehand, so the signal at sr need not be held for the rest.
Features features_from_parts(stereo::StereoSeries stereo, bands::Spectral spectral,
                             std::size_t samples, double sr, double sr2,
                             std::span<const float> mid2);

struct Norm {
    double rms = 1, sub = 1, bass = 1, low_mid = 1, mid = 1, high_mid = 1, treble = 1, air = 1,
           harmonic = 1, centroid_hz = 1;
};

struct Envelopes {
    double rate = 25.0;
    std::string rms, sub, bass, low_mid, mid, high_mid, treble, air, harmonic, centroid, flatness,
        percussive, width, balance;
    Norm norm;

    // The 17 members in their fixed order; non-finite numbers become null.
    quarn_json::Object to_json() const;
};

Envelopes encode_envelopes(const Features& f, double rate, double sr);

} // namespace quarn_analysis::envelope
