#pragma once
// Synthetic test signals with known ground truth.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

// The tests are built unoptimised, and these loops make every sample of many seconds of audio
// per case: they are optimised wherever they are included, with the same arithmetic (the build's
// floating-point options still hold).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O2")
#endif

namespace quarn_analysis::test {

inline std::vector<float> sine(double freq, double seconds, double sr, double amp = 0.5) {
    std::vector<float> out(static_cast<std::size_t>(seconds * sr));
    float* to = out.data();
    for (std::size_t i = 0, n = out.size(); i < n; ++i)
        to[i] = static_cast<float>(
            amp * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / sr));
    return out;
}

inline void add(std::vector<float>& into, const std::vector<float>& x) {
    if (into.size() < x.size()) into.resize(x.size(), 0.0f);
    float* to = into.data();
    const float* from = x.data();
    for (std::size_t i = 0, n = x.size(); i < n; ++i)
        to[i] += from[i];
}

inline double midi_hz(int note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

// A chord of sines (with two harmonics each) at the given MIDI notes.
inline std::vector<float> chord(std::initializer_list<int> notes, double seconds, double sr) {
    std::vector<float> out;
    for (int n : notes) {
        add(out, sine(midi_hz(n), seconds, sr, 0.15));
        add(out, sine(2 * midi_hz(n), seconds, sr, 0.05));
    }
    return out;
}

// Clicks at `bpm` (a short decaying noise burst of a low thump); every `meter`-th click is louder
// and carries a low kick so downbeats stand out.
inline std::vector<float> click_track(double bpm, double seconds, double sr, int meter = 4,
                                      double offset = 0.0) {
    std::vector<float> out(static_cast<std::size_t>(seconds * sr), 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double period = 60.0 / bpm;
    int beat = 0;
    for (double t = offset; t < seconds; t += period, ++beat) {
        const bool down = beat % meter == 0;
        const auto start = static_cast<std::size_t>(t * sr);
        const auto len = static_cast<std::size_t>(0.08 * sr);
        for (std::size_t i = 0; i < len && start + i < out.size(); ++i) {
            const double tt = static_cast<double>(i) / sr;
            const double env = std::exp(-tt * 60.0);
            double v = 0.3 * env * noise(rng);
            if (down)
                v += 0.9 * std::exp(-tt * 25.0) * std::sin(2 * std::numbers::pi * 60.0 * tt);
            else
                v += 0.3 * std::exp(-tt * 25.0) * std::sin(2 * std::numbers::pi * 2000.0 * tt);
            out[start + i] += static_cast<float>(v);
        }
    }
    return out;
}

inline std::vector<float> white_noise(double seconds, double sr, float amp, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> out(static_cast<std::size_t>(seconds * sr));
    for (float& v : out)
        v = d(rng);
    return out;
}

} // namespace quarn_analysis::test

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif
