#include "quarn_analysis/bands.hpp"
#include "quarn_analysis/hpss.hpp"
#include "quarn_analysis/mel.hpp"
#include "quarn_analysis/mfcc.hpp"
#include "quarn_analysis/onset.hpp"
#include "quarn_analysis/resample.hpp"
#include "quarn_analysis/spectrum.hpp"
#include "quarn_analysis/stereo.hpp"
#include "quarn_analysis/stft.hpp"
#include "quarn_analysis/tuning.hpp"

#include "signals.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>

namespace frontend_test {

namespace {

using namespace quarn_analysis;

TEST(FrameDriver, FrameCountAndZeroExtension) {
    std::size_t frames = 0;
    stft::for_each_power(std::vector<float>(511, 0.1f), 2048, 512,
                         [&](std::size_t, std::span<const double> p) {
                             EXPECT_EQ(p.size(), 1025u);
                             ++frames;
                         });
    EXPECT_EQ(frames, 1u);
    frames = 0;
    stft::for_each_power(std::vector<float>(512, 0.1f), 2048, 512,
                         [&](std::size_t, std::span<const double>) { ++frames; });
    EXPECT_EQ(frames, 2u);
    frames = 0;
    stft::for_each_power({}, 2048, 512, [&](std::size_t, std::span<const double> p) {
        ++frames;
        for (double v : p)
            EXPECT_EQ(v, 0.0);
    });
    EXPECT_EQ(frames, 1u);
}

// The frames windowed, transformed and squared as written down, one plan per frame.
std::vector<std::vector<double>> plain_powers(std::span<const float> x, std::size_t n_fft,
                                              std::size_t hop) {
    const auto w = stft::periodic_hann(n_fft);
    auto* in = static_cast<double*>(fftw_malloc(sizeof(double) * n_fft));
    auto* X = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n_fft / 2 + 1)));
    std::vector<std::vector<double>> out;
    for (std::size_t t = 0; t < stft::frame_count(x.size(), hop); ++t) {
        fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n_fft), in, X, FFTW_ESTIMATE);
        for (std::size_t i = 0; i < n_fft; ++i) {
            const auto at =
                static_cast<std::ptrdiff_t>(t * hop + i) - static_cast<std::ptrdiff_t>(n_fft / 2);
            in[i] = at >= 0 && at < static_cast<std::ptrdiff_t>(x.size())
                        ? static_cast<double>(x[static_cast<std::size_t>(at)]) * w[i]
                        : 0.0;
        }
        fftw_execute(plan);
        fftw_destroy_plan(plan);
        std::vector<double> p(n_fft / 2 + 1);
        for (std::size_t k = 0; k < p.size(); ++k)
            p[k] = X[k][0] * X[k][0] + X[k][1] * X[k][1];
        out.push_back(p);
    }
    fftw_free(in);
    fftw_free(X);
    return out;
}

// The window and power loops run on the widest vectors the processor has; each width it has gives
// the powers of the plain steps, frames cut by either end of the signal included.
TEST(FrameDriver, EveryVectorWidthGivesThePlainPowers) {
    auto y = test::white_noise(0.3, 22050.0, 0.4f, 31);
    y.resize(6615 - 7);
    const struct { std::size_t n_fft, hop; } cases[] = {{2048, 512}, {2048, 128}, {1023, 300}};
    int ran = 0;
    for (int width : {2, 4, 8}) {
        if (!stft::detail::use_frame_width(width)) continue;
        ++ran;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "width " << width << ", " << c.n_fft << "/" << c.hop);
            std::vector<std::vector<double>> got;
            stft::for_each_power(y, c.n_fft, c.hop, [&](std::size_t, std::span<const double> p) {
                got.emplace_back(p.begin(), p.end());
            });
            EXPECT_EQ(got, plain_powers(y, c.n_fft, c.hop));
        }
    }
    EXPECT_TRUE(stft::detail::use_frame_width(0));
    EXPECT_FALSE(stft::detail::use_frame_width(3));
    EXPECT_GE(ran, 1); // the portable width is always there
}

TEST(FrameMagnitudes, ImpulseConstantAndTone) {
    spectrum::FrameMagnitudes eight(8);
    auto frame = eight.frame();
    ASSERT_EQ(frame.size(), 8u);
    frame[0] = 1;
    std::vector<double> m(5, -1.0);
    eight.magnitudes(m);
    for (double v : m)
        EXPECT_DOUBLE_EQ(v, 1.0);
    // The frame is kept, and fewer bins may be asked for.
    EXPECT_EQ(std::vector<double>(frame.begin(), frame.end()),
              (std::vector<double>{1, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<double> two(2, -1.0);
    eight.magnitudes(two);
    EXPECT_EQ(two, (std::vector<double>{1.0, 1.0}));

    spectrum::FrameMagnitudes sixteen(16);
    for (double& v : sixteen.frame())
        v = 1.0;
    std::vector<double> constant(9);
    sixteen.magnitudes(constant);
    EXPECT_DOUBLE_EQ(constant[0], 16.0);
    for (std::size_t k = 1; k < constant.size(); ++k)
        EXPECT_NEAR(constant[k], 0.0, 1e-12) << k;

    // A cosine of amplitude a in bin 5 of 64: a·64/2 there, nothing elsewhere.
    spectrum::FrameMagnitudes tone(64);
    auto x = tone.frame();
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = 0.75 * std::cos(2 * std::numbers::pi * 5.0 * static_cast<double>(i) / 64.0);
    std::vector<double> bins(33);
    tone.magnitudes(bins);
    for (std::size_t k = 0; k < bins.size(); ++k)
        EXPECT_NEAR(bins[k], k == 5 ? 24.0 : 0.0, 1e-12) << k;
}

// The magnitudes at every vector width against the plain loop of the same FFT's bins.
TEST(FrameMagnitudes, EveryWidthGivesTheSameBits) {
    const auto y = test::white_noise(0.1, 22050.0, 0.4f, 17);
    const std::size_t n = 1024;
    ASSERT_GE(y.size(), n);
    std::vector<double> in(n);
    for (std::size_t i = 0; i < n; ++i)
        in[i] = static_cast<double>(y[i]);
    std::vector<fftw_complex> out(n / 2 + 1);
    fftw_plan plan =
        fftw_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> plain(n / 2 + 1);
    for (std::size_t k = 0; k < plain.size(); ++k) {
        const volatile double re2 = out[k][0] * out[k][0];
        const volatile double im2 = out[k][1] * out[k][1];
        plain[k] = std::sqrt(re2 + im2);
    }
    int ran = 0;
    std::optional<std::vector<double>> first;
    for (int width : {2, 4, 8}) {
        if (!spectrum::detail::use_magnitude_width(width)) continue;
        ++ran;
        spectrum::FrameMagnitudes m(n);
        std::copy(in.begin(), in.end(), m.frame().begin());
        std::vector<double> got(n / 2 + 1);
        m.magnitudes(got);
        // The plans may differ in their arithmetic from the one above by the alignment of their
        // input, so the bins are compared closely and the widths with each other exactly.
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], plain[k], 1e-12 * (1 + plain[k])) << "width " << width << " " << k;
        if (!first)
            first = got;
        else
            EXPECT_EQ(got, *first) << "width " << width;
    }
    EXPECT_TRUE(spectrum::detail::use_magnitude_width(0));
    EXPECT_FALSE(spectrum::detail::use_magnitude_width(3));
    EXPECT_GE(ran, 1);
}

TEST(FrameDriverDeathTest, RefusesBadParameters) {
    EXPECT_DEATH(stft::for_each_power(std::vector<float>(10), 1, 1,
                                      [](std::size_t, std::span<const double>) {}),
                 "n_fft >= 2 and hop >= 1");
    EXPECT_DEATH(stft::for_each_power(std::vector<float>(10), 4, 0,
                                      [](std::size_t, std::span<const double>) {}),
                 "n_fft >= 2 and hop >= 1");
}

TEST(MelBank, SlaneyFiltersAreTriangularAndNormalised) {
    const auto bank = mel::MelBank::slaney(2048, 128, 22050.0, 0.0, 11025.0);
    ASSERT_EQ(bank.filters.size(), 128u);
    EXPECT_EQ(bank.n_bins, 1025u);
    EXPECT_NEAR(mel::hz_to_mel(1000.0), 15.0, 1e-12);
    EXPECT_NEAR(mel::mel_to_hz(mel::hz_to_mel(3000.0)), 3000.0, 1e-9);
    for (const auto& f : bank.filters) {
        ASSERT_FALSE(f.weights.empty());
        EXPECT_GT(f.weights.front(), 0.0);
        EXPECT_GT(f.weights.back(), 0.0);
        // Rises to one peak and falls.
        auto peak = std::max_element(f.weights.begin(), f.weights.end());
        EXPECT_TRUE(std::is_sorted(f.weights.begin(), peak + 1));
        EXPECT_TRUE(std::is_sorted(peak, f.weights.end(), std::greater<>()));
    }
}

TEST(LogMel, EmptySignalIsOneFrameAtTheFloor) {
    onset::OnsetParams p;
    const auto lm = onset::log_mel({}, p, 22050.0);
    ASSERT_EQ(lm.size(), 1u);
    for (float v : lm[0])
        EXPECT_FLOAT_EQ(v, -100.0f);
    EXPECT_EQ(onset::onset_from_log_mel(lm, p), std::vector<double>{0.0});
    const auto c = mfcc::mfcc_from_log_mel(lm);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_NEAR(c[0][0], -100.0 * std::sqrt(128.0), 1e-9);
    for (std::size_t k = 1; k < 13; ++k)
        EXPECT_NEAR(c[0][k], 0.0, 1e-9);
}

TEST(LogMel, FloorIsSetByTheLoudestValueOfTheWholeSignal) {
    // Loud sine then near-silence: the quiet part is raised to max - 80 dB.
    auto y = test::sine(440.0, 1.0, 22050.0, 0.9);
    y.resize(22050 * 2, 1e-9f);
    onset::OnsetParams p;
    const auto lm = onset::log_mel(y, p, 22050.0);
    float top = -1e9f, bottom = 1e9f;
    for (const auto& row : lm)
        for (float v : row) {
            top = std::max(top, v);
            bottom = std::min(bottom, v);
        }
    EXPECT_NEAR(bottom, top - 80.0f, 1e-3);
}

TEST(OnsetEnvelope, LeadingZerosFollowHopAndLag) {
    const auto y = test::click_track(120.0, 4.0, 22050.0);
    onset::OnsetParams coarse;
    const auto lm = onset::log_mel(y, coarse, 22050.0);
    const auto env = onset::onset_strength(y, coarse, 22050.0);
    EXPECT_EQ(env.size(), lm.size());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(env[i], 0.0);
    onset::OnsetParams fine;
    fine.hop = 128;
    const auto envf = onset::onset_strength(y, fine, 22050.0);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(envf[i], 0.0);
    EXPECT_GT(*std::max_element(env.begin(), env.end()), 1.0);
}

// Value j (after the leading zeros) is the mean positive rise of frame j over frame j - lag,
// frames taken a few at a time or one by one: frame counts that leave every remainder, a lag of
// two, and rows of another length partway.
TEST(OnsetEnvelope, MeanRiseOverTheFrameLagBefore) {
    auto reference = [](const onset::LogMel& f, const onset::OnsetParams& p) {
        const std::size_t pad = p.lag + p.n_fft / (2 * p.hop);
        std::vector<double> env(pad, 0.0);
        for (std::size_t j = p.lag; j < f.size(); ++j) {
            const std::size_t m = std::min(f[j].size(), f[j - p.lag].size());
            double e = 0.0;
            for (std::size_t k = 0; k < m; ++k)
                e += std::max(0.0, static_cast<double>(f[j][k] - f[j - p.lag][k]));
            env.push_back(e / static_cast<double>(f[j].empty() ? 1 : f[j].size()));
        }
        env.resize(f.size(), 0.0);
        return env;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> db(-80.0f, 0.0f);
    for (std::size_t frames : {9u, 10u, 11u, 12u, 23u}) {
        for (std::size_t lag : {1u, 2u}) {
            for (bool uneven : {false, true}) {
                onset::LogMel rows(frames);
                for (std::size_t t = 0; t < frames; ++t) {
                    rows[t].resize(uneven && t == 6 ? 5 : 7);
                    for (float& v : rows[t])
                        v = db(rng);
                }
                const onset::OnsetParams p{512, 2048, 7, 80.0, lag};
                EXPECT_EQ(onset::onset_from_log_mel(rows, p), reference(rows, p))
                    << frames << " " << lag << " " << uneven;
            }
        }
    }
}

TEST(Mfcc, ConstantFrameHasOnlyC0) {
    onset::LogMel lm{std::vector<float>(128, 3.0f)};
    const auto c = mfcc::mfcc_from_log_mel(lm);
    EXPECT_NEAR(c[0][0], 3.0 * std::sqrt(128.0), 1e-9);
    for (std::size_t k = 1; k < 13; ++k)
        EXPECT_NEAR(c[0][k], 0.0, 1e-9);
}

// Rows of either layout against rows of its own.
template <class Frames> bool same_bits(const Frames& a, const onset::LogMel& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t t = 0; t < a.size(); ++t) {
        if (a[t].size() != b[t].size()) return false;
        for (std::size_t j = 0; j < a[t].size(); ++j)
            if (std::bit_cast<std::uint32_t>(a[t][j]) != std::bit_cast<std::uint32_t>(b[t][j]))
                return false;
    }
    return true;
}

// The log-mel as its steps describe it: each frame's power, each band's weights times the power
// summed in ascending order, its decibels, then the floor below the loudest value. Band counts
// that are and are not multiples of four.
TEST(LogMel, BandsAreTheirWeightedSumsInOrder) {
    const auto y = test::white_noise(1.5, 22050.0, 0.4f, 17);
    for (std::size_t n_mels : {128u, 30u, 7u}) {
        const onset::OnsetParams params{512, 2048, n_mels, 80.0, 1};
        const auto bank = mel::MelBank::slaney(2048, n_mels, 22050.0, 0.0, 11025.0);
        onset::LogMel want;
        double top = -std::numeric_limits<double>::infinity();
        stft::for_each_power(y, 2048, 512, [&](std::size_t, std::span<const double> p) {
            std::vector<float> row;
            for (const auto& f : bank.filters) {
                double e = 0.0;
                for (std::size_t i = 0; i < f.weights.size(); ++i)
                    e += f.weights[i] * p[f.start + i];
                const double v = 10.0 * std::log10(std::max(e, 1e-10));
                top = std::max(top, v);
                row.push_back(static_cast<float>(v));
            }
            want.push_back(row);
        });
        const auto floor = static_cast<float>(top - 80.0);
        for (auto& row : want)
            for (float& v : row)
                v = std::max(v, floor);
        EXPECT_TRUE(same_bits(onset::log_mel(y, params, 22050.0), want)) << n_mels;
    }
}

// One walk over the fine frames gives each grid's own log-mel (with its own floor, which a loud
// burst between coarse frames tells apart) and the coarse frames' power spectra for the tuning.
TEST(LogMel, TwoGridsFromOneWalkAreEachGridsOwn) {
    auto quiet = test::chord({57, 64, 69}, 3.0, 22050.0);
    for (auto& v : quiet)
        v *= 0.01f;
    auto burst = quiet;
    for (std::size_t i = 30000; i < 30040; ++i)
        burst[i] = 0.9f; // at a hop-128 frame centre, between two of hop 512
    const struct {
        const char* what;
        std::vector<float> signal;
        std::size_t hop, every;
    } cases[] = {{"chord, 128 and 512", test::chord({60, 64, 67}, 3.0, 22050.0), 128, 4},
                 {"noise, 128 and 512", test::white_noise(2.0, 22050.0, 0.5f, 3), 128, 4},
                 {"a burst the fine grid sees louder", burst, 128, 4},
                 {"short, 100 and 300", test::sine(300.0, 0.1, 22050.0), 100, 3},
                 {"empty", {}, 128, 4}};
    for (const auto& c : cases) {
        const onset::OnsetParams fine{c.hop, 2048, 128, 80.0, 1};
        const onset::OnsetParams coarse{c.hop * c.every, 2048, 128, 80.0, 1};
        auto peaks = tuning::pitch_peaks_for(22050.0);
        std::size_t powers = 0;
        const auto grids = onset::log_mel_two_grids(c.signal, fine, c.every, 22050.0,
                                                    [&](std::span<const double> p) {
                                                        ++powers;
                                                        peaks(p);
                                                    });
        const auto fine_rows = onset::log_mel(c.signal, fine, 22050.0);
        EXPECT_TRUE(same_bits(grids.fine, fine_rows)) << c.what;
        EXPECT_EQ(grids.fine.values.size(), grids.fine.size() * 128) << c.what;
        // The envelope of the one block is that of the rows.
        EXPECT_EQ(onset::onset_from_log_mel(grids.fine, fine),
                  onset::onset_from_log_mel(fine_rows, fine))
            << c.what;
        EXPECT_TRUE(same_bits(grids.coarse, onset::log_mel(c.signal, coarse, 22050.0))) << c.what;
        EXPECT_EQ(powers, grids.coarse.size()) << c.what;
        if (c.hop * c.every == 512) {
            EXPECT_EQ(tuning::tuning_from_peaks(peaks, 36),
                      tuning::estimate_tuning(c.signal, 36, 22050.0))
                << c.what;
        }
    }
    // The burst raises the fine grid's floor only.
    const onset::OnsetParams fine{128, 2048, 128, 80.0, 1};
    const auto grids = onset::log_mel_two_grids(burst, fine, 4, 22050.0);
    float fine_floor = 0, coarse_floor = 0;
    for (float v : grids.fine.values)
        fine_floor = std::min(fine_floor, v);
    for (const auto& row : grids.coarse)
        for (float v : row)
            coarse_floor = std::min(coarse_floor, v);
    EXPECT_GT(fine_floor, coarse_floor);
}

TEST(Tuning, PitchHistogramAndSteadySine) {
    EXPECT_EQ(tuning::pitch_tuning(std::vector<float>{440.0f}, 36), 0.0);
    EXPECT_EQ(tuning::pitch_tuning({}, 36), 0.0);
    EXPECT_EQ(tuning::pitch_tuning(std::vector<float>{0.0f, -3.0f}, 36), 0.0);
    // A quarter of a 36-per-octave bin sharp.
    const float sharp = static_cast<float>(440.0 * std::pow(2.0, 0.25 / 36.0));
    EXPECT_NEAR(tuning::pitch_tuning(std::vector<float>{sharp}, 36), 0.25, 0.011);
    EXPECT_EQ(tuning::estimate_tuning(std::vector<float>(22050, 0.0f), 36, 22050.0), 0.0);
    tuning::PitchPeaks peaks;
    peaks.b0 = 14;
    peaks.bin_width = 22050.0 / 2048.0;
    peaks.fmax = 4000.0;
    peaks.sample_rate = 22050.0;
    stft::for_each_power(test::sine(440.0, 0.5, 22050.0), 2048, 512,
                         [&](std::size_t, std::span<const double> p) { peaks(p); });
    ASSERT_FALSE(peaks.pitches.empty());
    for (std::size_t i = 3; i + 3 < peaks.pitches.size(); ++i)
        EXPECT_NEAR(peaks.pitches[i], 440.0f, 22050.0 / 2048.0 / 2.0);
}

// The pitch peaks of one frame as written down: every bin's magnitude, the largest of them (NaN
// skipped), then the interpolated peaks above a tenth of it.
void plain_peaks(std::span<const double> power, const tuning::PitchPeaks& setup,
                 std::vector<float>& pitches, std::vector<float>& magnitudes) {
    std::vector<float> m(1025);
    for (std::size_t k = 0; k < m.size(); ++k)
        m[k] = static_cast<float>(std::sqrt(power[k]));
    float top = -std::numeric_limits<float>::infinity();
    for (float v : m)
        if (!std::isnan(v) && v > top) top = v;
    for (std::size_t d = std::max<std::size_t>(1, setup.b0); d + 1 < m.size(); ++d) {
        if (d * setup.bin_width >= setup.fmax) break;
        if (m[d] > 0.1f * top && m[d] > m[d - 1] && m[d] >= m[d + 1]) {
            const float avg = (m[d + 1] - m[d - 1]) * 0.5f;
            const float curv = m[d - 1] + m[d + 1] - 2.0f * m[d];
            const float shift = std::abs(curv) > std::abs(avg) ? -avg / curv : 0.0f;
            const auto pitch =
                static_cast<float>((static_cast<double>(d) + shift) * setup.sample_rate / 2048.0);
            if (pitch > 0.0f) {
                pitches.push_back(pitch);
                magnitudes.push_back(m[d] + (avg * 0.5f) * shift);
            }
        }
    }
}

// Frames whose loudest bin lies above fmax, below the first bin, is infinite, or sits among NaN
// powers; silence; and a frame of NaN alone.
TEST(Tuning, PitchPeaksAreThoseOfEveryBinsMagnitude) {
    const auto setup = tuning::pitch_peaks_for(22050.0);
    std::vector<std::vector<double>> frames;
    std::uint32_t seed = 7;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0;
    };
    for (std::size_t loud : {40u, 200u, 800u, 1024u, 3u}) {
        std::vector<double> p(1025);
        for (double& v : p)
            v = noise();
        p[loud] = 5000.0;
        frames.push_back(p);
    }
    frames.push_back(frames[1]);
    frames.back()[900] = std::numeric_limits<double>::infinity();
    frames.push_back(frames[2]);
    for (std::size_t k = 0; k < 1025; k += 3)
        frames.back()[k] = std::numeric_limits<double>::quiet_NaN();
    frames.push_back(std::vector<double>(1025, 0.0));
    frames.push_back(std::vector<double>(1025, std::numeric_limits<double>::quiet_NaN()));
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        auto peaks = setup;
        peaks(frames[f]);
        std::vector<float> pitches, magnitudes;
        plain_peaks(frames[f], setup, pitches, magnitudes);
        EXPECT_EQ(peaks.pitches, pitches);
        EXPECT_EQ(peaks.magnitudes, magnitudes);
    }
    // The noisy frames do have peaks, so the comparison is not of two empty lists.
    auto peaks = setup;
    peaks(frames[0]);
    EXPECT_FALSE(peaks.pitches.empty());
}

// The resampler's kernel sum, evaluated tap by tap exactly as written down; the library's shared
// phase weights must agree bit for bit.
std::vector<float> reference_resample(std::span<const float> x, std::uint32_t from,
                                      std::uint32_t to) {
    if (from == to || x.empty()) return {x.begin(), x.end()};
    const double ratio = static_cast<double>(to) / from;
    const double cutoff = std::min(ratio, 1.0) * 0.95;
    const double half = 32.0 / cutoff;
    const auto L = static_cast<std::size_t>(std::ceil(half * 512.0)) + 2;
    std::vector<double> table(L);
    for (std::size_t i = 0; i < L; ++i) {
        const double t = i / 512.0;
        const double a = std::numbers::pi * cutoff * t;
        const double s = cutoff * t == 0.0 ? 1.0 : std::sin(a) / a;
        const double u = t / half;
        const double w = std::abs(u) >= 1.0 ? 0.0
                                            : resample::bessel_i0(9.0 * std::sqrt(1.0 - u * u)) /
                                                  resample::bessel_i0(9.0);
        table[i] = cutoff * s * w;
    }
    const auto n = static_cast<std::size_t>(std::ceil(x.size() * ratio));
    const double step = static_cast<double>(from) / to;
    std::vector<float> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double c = i * step;
        const double lo = std::max(std::ceil(c - half), 0.0);
        const double hi = std::min(std::floor(c + half), static_cast<double>(x.size() - 1));
        double acc = 0.0;
        for (double k = lo; k <= hi; k += 1.0) {
            const double m = std::abs(c - k) * 512.0;
            const double o = std::floor(m);
            const double f = m - o;
            const auto oi = static_cast<std::size_t>(o);
            const double kern = oi + 1 < L ? table[oi] * (1.0 - f) + table[oi + 1] * f : 0.0;
            acc += x[static_cast<std::size_t>(k)] * kern;
        }
        y[i] = static_cast<float>(acc);
    }
    return y;
}

TEST(Resample, MatchesTheKernelSumBitForBit) {
    // Long enough for the halving path's input window to move several times.
    auto x = test::white_noise(1.5, 44100.0, 0.8f, 5);
    struct Case {
        std::uint32_t from, to;
    };
    for (const auto c : {Case{44100, 22050}, Case{22050, 44100}, Case{48000, 44100}, Case{2, 1},
                         Case{8, 1}, Case{44100, 48000}}) {
        const auto got = resample::resample(x, c.from, c.to);
        const auto want = reference_resample(x, c.from, c.to);
        ASSERT_EQ(got.size(), want.size()) << c.from << "->" << c.to;
        std::size_t diff = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]))
                ++diff;
        EXPECT_EQ(diff, 0u) << c.from << "->" << c.to;
    }
}

std::size_t bits_differing(std::span<const float> got, std::span<const float> want) {
    std::size_t diff = got.size() == want.size() ? 0 : std::max(got.size(), want.size());
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) ++diff;
    return diff;
}

// The halving kernel runs on the widest vectors the processor has; each width it has must give
// the kernel sum's bits.
TEST(Resample, EveryVectorWidthMatchesTheKernelSum) {
    auto x = test::white_noise(1.5, 44100.0, 0.8f, 9);
    const auto want = reference_resample(x, 44100, 22050);
    int ran = 0;
    for (int width : {2, 4, 8}) {
        if (!resample::detail::use_lane_width(width)) continue;
        ++ran;
        EXPECT_EQ(bits_differing(resample::resample(x, 44100, 22050), want), 0u) << width;
        EXPECT_EQ(bits_differing(resample::resample(x, 2, 1), reference_resample(x, 2, 1)), 0u)
            << width;
    }
    EXPECT_TRUE(resample::detail::use_lane_width(0));
    EXPECT_FALSE(resample::detail::use_lane_width(3));
    EXPECT_GE(ran, 1); // the portable width is always there
    EXPECT_EQ(bits_differing(resample::resample(x, 44100, 22050), want), 0u);
}

// Ratios whose phases do not repeat run several outputs side by side with each tap's weight taken
// from the table; at every vector width (the portable one evaluates one output at a time) each
// output must be the kernel sum's bits: the first and last ones, whose windows are cut by the
// signal's ends, signals shorter than the kernel, block remainders of every size, and a signal
// with an infinite sample, which only the outputs whose windows hold it may see.
TEST(Resample, SideBySideOutputsMatchTheKernelSumAtEveryWidth) {
    const auto noise = test::white_noise(0.2, 44100.0, 0.8f, 21);
    struct Case {
        std::uint32_t from, to;
    };
    const Case ratios[] = {{48000, 44100}, {48000, 22050}, {32000, 44100}, {96000, 44100},
                           {44100, 48000}, {8000, 44100},  {3, 2}};
    const std::size_t lengths[] = {1, 2, 7, 40, 75, 151, 1000, noise.size()};
    auto spiked = std::vector<float>(noise.begin(), noise.begin() + 3000);
    spiked[1500] = std::numeric_limits<float>::infinity();
    int ran = 0;
    for (int width : {2, 4, 8}) {
        if (!resample::detail::use_lane_width(width)) continue;
        ++ran;
        for (const auto c : ratios) {
            for (const std::size_t n : lengths) {
                const auto x = std::span(noise).first(n);
                const auto got = resample::resample(x, c.from, c.to);
                EXPECT_EQ(bits_differing(got, reference_resample(x, c.from, c.to)), 0u)
                    << width << ": " << c.from << "->" << c.to << ", " << n << " samples";
            }
            const auto got = resample::resample(spiked, c.from, c.to);
            const auto want = reference_resample(spiked, c.from, c.to);
            EXPECT_EQ(bits_differing(got, want), 0u) << width << ": " << c.from << "->" << c.to;
            // The spike reaches only the outputs near it, so most of them stay finite.
            EXPECT_TRUE(std::isfinite(got.front()) && std::isfinite(got.back()));
        }
    }
    EXPECT_TRUE(resample::detail::use_lane_width(0));
    EXPECT_GE(ran, 1);
}

// An excerpt's halving taken from the whole signal's is the excerpt's own, bit for bit, from
// even and odd starts, near both ends and for excerpts too short to share anything.
TEST(Resample, ExcerptsFromTheWholeMatchTheirOwnResampling) {
    const auto x = test::white_noise(2.0, 44100.0, 0.7f, 11);
    const auto whole = resample::resample(x, 44100, 22050);
    const struct {
        std::size_t a, n;
    } cases[] = {{0, x.size()},
                 {0, 44100},
                 {1000, 30000},
                 {1001, 30000},
                 {2, 281},
                 {2, 280},
                 {4000, 283},
                 {x.size() - 5000, 5000},
                 {x.size() - 4999, 4999},
                 {x.size() - 10, 50},
                 {600, 1},
                 {12346, 0},
                 {x.size() + 4, 100}};
    for (const auto& c : cases) {
        const std::size_t a = std::min(c.a, x.size());
        const std::size_t n = std::min(c.n, x.size() - a);
        const auto own = resample::resample(std::span(x).subspan(a, n), 44100, 22050);
        const auto got = resample::resample_excerpt(x, whole, c.a, c.n, 44100, 22050);
        EXPECT_EQ(bits_differing(got, own), 0u) << c.a << "+" << c.n;
    }
    // Other ratios and a signal that is not the whole's halving take the excerpt's own path.
    const auto own = resample::resample(std::span(x).subspan(100, 9000), 48000, 44100);
    EXPECT_EQ(bits_differing(resample::resample_excerpt(x, whole, 100, 9000, 48000, 44100), own),
              0u);
    const auto short_whole = std::span(whole).first(whole.size() - 1);
    const auto own2 = resample::resample(std::span(x).subspan(100, 9000), 44100, 22050);
    EXPECT_EQ(
        bits_differing(resample::resample_excerpt(x, short_whole, 100, 9000, 44100, 22050), own2),
        0u);
}

// An excerpt read a stretch at a time gives the excerpt's own halving, bit for bit, reading only
// its ends where the whole's halving serves and all of it where it does not; a read that fails or
// comes back short gives none.
TEST(Resample, ExcerptsReadByTheirEndsMatchTheirOwnResampling) {
    const auto x = test::white_noise(2.0, 44100.0, 0.7f, 12);
    const auto whole = resample::resample(x, 44100, 22050);
    const struct {
        std::size_t a, n;
        bool ends_only;
    } cases[] = {{0, x.size(), true},           {1000, 30000, true}, {1001, 30000, false},
                 {x.size() - 5000, 5000, true}, {2, 279, false},     {4000, 283, true}};
    for (const auto& c : cases) {
        const auto excerpt = std::span(x).subspan(c.a, c.n);
        std::size_t samples_read = 0;
        const auto read = [&](std::size_t from, std::size_t count) {
            samples_read += count;
            return std::optional(
                std::vector<float>(excerpt.begin() + from, excerpt.begin() + from + count));
        };
        const auto got =
            resample::resample_excerpt_read(read, c.n, x.size(), whole, c.a, 44100, 22050);
        ASSERT_TRUE(got) << c.a << "+" << c.n;
        EXPECT_EQ(bits_differing(*got, resample::resample(excerpt, 44100, 22050)), 0u)
            << c.a << "+" << c.n;
        if (c.ends_only)
            EXPECT_LT(samples_read, 400u) << c.a << "+" << c.n;
        else
            EXPECT_EQ(samples_read, c.n) << c.a << "+" << c.n;
    }
    const auto excerpt = std::span(x).subspan(1000, 30000);
    const auto failing = [](std::size_t, std::size_t) -> std::optional<std::vector<float>> {
        return std::nullopt;
    };
    const auto short_read = [&](std::size_t from, std::size_t count) {
        return std::optional(
            std::vector<float>(excerpt.begin() + from, excerpt.begin() + from + count - 1));
    };
    EXPECT_FALSE(
        resample::resample_excerpt_read(failing, 30000, x.size(), whole, 1000, 44100, 22050));
    EXPECT_FALSE(
        resample::resample_excerpt_read(short_read, 30000, x.size(), whole, 1000, 44100, 22050));
    EXPECT_FALSE(
        resample::resample_excerpt_read(short_read, 30000, x.size(), whole, 1001, 44100, 22050));
}

TEST(Resample, LengthsCopiesAndDcGain) {
    EXPECT_EQ(resample::resample(std::vector<float>(44100, 0.0f), 44100, 22050).size(), 22050u);
    EXPECT_EQ(resample::resample(std::vector<float>{1.0f}, 22050, 44100).size(), 2u);
    EXPECT_TRUE(resample::resample({}, 44100, 22050).empty());
    const std::vector<float> same{1.0f, 2.0f, 3.0f};
    EXPECT_EQ(resample::resample(same, 44100, 44100), same);
    const auto dc = resample::resample(std::vector<float>(44100, 0.5f), 44100, 22050);
    for (std::size_t i = 200; i + 200 < dc.size(); ++i)
        ASSERT_NEAR(dc[i], 0.5f, 0.005f);
    EXPECT_LT(dc.front(), 0.4f); // missing taps at the ends make it taper
    // A 1 kHz sine keeps its level through 44100 -> 22050.
    const auto s = resample::resample(test::sine(1000.0, 1.0, 44100.0, 0.5), 44100, 22050);
    float top = 0;
    for (std::size_t i = 200; i + 200 < s.size(); ++i)
        top = std::max(top, std::abs(s[i]));
    EXPECT_NEAR(top, 0.5f, 0.01f);
}

TEST(Hpss, NoiseIsPercussiveAndSinesAreHarmonic) {
    const auto tone = test::chord({60, 64, 67}, 4.0, 22050.0);
    auto clicks = std::vector<float>(88200, 0.0f);
    for (std::size_t at = 2205; at < clicks.size(); at += 11025) {
        const auto burst = test::white_noise(0.01, 22050.0, 0.9f, static_cast<std::uint32_t>(at));
        for (std::size_t i = 0; i < burst.size(); ++i)
            clicks[at + i] = burst[i];
    }
    const auto th = hpss::hpss_envelopes(tone, 882);
    const auto ch = hpss::hpss_envelopes(clicks, 882);
    EXPECT_EQ(th.harmonic.size(), 88200u / 882 + 1);
    double th_h = 0, th_p = 0, ch_h = 0, ch_p = 0;
    for (std::size_t i = 10; i + 10 < th.harmonic.size(); ++i) {
        th_h += th.harmonic[i];
        th_p += th.percussive[i];
        ch_h += ch.harmonic[i];
        ch_p += ch.percussive[i];
    }
    EXPECT_GT(th_h, 20 * th_p);
    EXPECT_GT(ch_p, 3 * ch_h);
    const auto silent = hpss::hpss_envelopes(std::vector<float>(8820, 0.0f), 882);
    ASSERT_EQ(silent.harmonic.size(), 11u); // ten frames and one: the time median reflects
    for (std::size_t i = 0; i < silent.harmonic.size(); ++i) {
        EXPECT_EQ(silent.harmonic[i], 0.0f);
        EXPECT_EQ(silent.percussive[i], 0.0f);
    }
}

// The flatness of every frame against the formula evaluated bin by bin (a logarithm each): the
// pass takes the logarithm of products instead, which may differ by rounding alone.
TEST(SpectralPass, FlatnessMatchesTheFormulaBinByBin) {
    using namespace quarn_analysis;
    auto loud = test::white_noise(1.0, 44100.0, 0.5f, 13);
    for (auto& v : loud)
        v *= 1e36f; // products of 8 bins leave the range the pass keeps them in
    auto gap = test::sine(1000.0, 1.0, 44100.0, 0.9);
    std::fill(gap.begin() + 10000, gap.begin() + 30000, 0.0f);
    const struct {
        const char* what;
        std::vector<float> signal;
    } cases[] = {{"noise", test::white_noise(1.0, 44100.0, 0.5f, 7)},
                 {"sine with silence", gap},
                 {"silence", std::vector<float>(44100, 0.0f)},
                 {"huge values", loud}};
    std::vector<double> window(4096);
    for (std::size_t i = 0; i < 4096; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4095.0);
    for (const auto& c : cases) {
        const auto got = bands::spectral_pass(c.signal, 44100.0, 25.0);
        std::vector<double> want;
        stft::for_each_power_with(c.signal, window, 4096, 1764,
                                  [&](std::size_t, std::span<const double> p) {
                                      double den = 0.0, logs = 0.0;
                                      for (std::size_t k = 0; k < 2049; ++k) {
                                          const double a = std::sqrt(p[k]) + 1e-10;
                                          den += a;
                                          logs += std::log(a);
                                      }
                                      want.push_back(std::exp(logs / 2049.0) / (den / 2049.0));
                                  });
        ASSERT_EQ(got.flatness.size(), 25u) << c.what;
        for (std::size_t t = 0; t < got.flatness.size(); ++t) {
            ASSERT_TRUE(std::isfinite(got.flatness[t])) << c.what << " " << t;
            EXPECT_NEAR(got.flatness[t], want[t], 1e-12 * want[t]) << c.what << " " << t;
        }
    }
}

// The band means, the RMS and the centroid are their bins' sums taken one after another, each in
// bin order; at 44100 Hz the bands lie in order, at 12000 Hz the top ones are empty and fall
// back to the last bin, which the treble band holds too.
TEST(SpectralPass, SumsAreTheirBinsInOrder) {
    using namespace quarn_analysis;
    auto y = test::white_noise(1.0, 44100.0, 0.3f, 17);
    test::add(y, test::sine(300.0, 1.0, 44100.0, 0.5));
    std::vector<double> window(4096);
    for (std::size_t i = 0; i < 4096; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4095.0);
    for (double sr : {44100.0, 12000.0}) {
        SCOPED_TRACE(sr);
        const auto ranges = bands::band_bins(sr);
        const auto hop = static_cast<std::size_t>(std::round(sr / 25.0));
        const auto n_frames = static_cast<std::size_t>(std::floor(y.size() / sr * 25.0));
        bands::Spectral want;
        want.bands.assign(7, {});
        stft::for_each_power_with(
            y, window, 4096, hop, [&](std::size_t t, std::span<const double> p) {
                if (t >= n_frames) return;
                for (std::size_t b = 0; b < 7; ++b) {
                    double sum = 0.0;
                    for (std::size_t k = ranges[b].first; k < ranges[b].second; ++k)
                        sum += std::sqrt(p[k]);
                    want.bands[b].push_back(sum / (ranges[b].second - ranges[b].first));
                }
                double inner = 0.0;
                for (std::size_t k = 1; k < 2048; ++k)
                    inner += p[k];
                want.rms.push_back(std::sqrt((p[0] + p[2048] + 2.0 * inner) / 4096.0 / 4096.0));
                double num = 0.0, den = 0.0;
                for (std::size_t k = 0; k < 2049; ++k) {
                    const double a = std::sqrt(p[k]) + 1e-10;
                    num += (static_cast<double>(k) * sr / 4096.0) * a;
                    den += a;
                }
                want.centroid.push_back(num / den);
            });
        const auto got = bands::spectral_pass(y, sr, 25.0);
        ASSERT_EQ(got.rms.size(), n_frames);
        EXPECT_EQ(got.bands, want.bands);
        EXPECT_EQ(got.rms, want.rms);
        EXPECT_EQ(got.centroid, want.centroid);
    }
    EXPECT_EQ(bands::band_bins(12000.0)[6], (std::pair<std::size_t, std::size_t>{2048, 2049}));
}

TEST(SpectralPass, BandBinsSilenceAndASine) {
    const auto r = bands::band_bins(44100.0);
    const std::pair<std::size_t, std::size_t> want[7] = {
        {2, 6}, {6, 15}, {15, 47}, {47, 149}, {149, 372}, {372, 836}, {836, 1487}};
    for (int b = 0; b < 7; ++b)
        EXPECT_EQ(r[b], want[b]) << b;
    const auto silent = bands::spectral_pass(std::vector<float>(10, 0.0f), 44100.0, 25.0);
    ASSERT_EQ(silent.rms.size(), 1u);
    EXPECT_EQ(silent.rms[0], 0.0);
    EXPECT_NEAR(silent.centroid[0], 11025.0, 1e-6);
    EXPECT_NEAR(silent.flatness[0], 1.0, 1e-9);
    for (const auto& b : silent.bands)
        EXPECT_EQ(b, std::vector<double>{0.0});
    const auto s = bands::spectral_pass(test::sine(1000.0, 2.0, 44100.0, 1.0), 44100.0, 25.0);
    ASSERT_EQ(s.rms.size(), 50u);
    for (std::size_t t = 2; t < 48; ++t) {
        EXPECT_NEAR(s.centroid[t], 1000.0, 150.0);
        double mid = s.bands[3][t], others = 0;
        for (int b = 0; b < 7; ++b)
            if (b != 3) others = std::max(others, s.bands[b][t]);
        EXPECT_GT(mid, 10 * others);
        EXPECT_NEAR(s.rms[t], std::sqrt(0.375 / 2.0 * 1.0), 0.05); // windowed sine RMS
    }
    EXPECT_EQ(bands::kick(s.bands).size(), 50u);
}

TEST(StereoPass, WidthAndBalance) {
    const auto l = test::sine(440.0, 1.0, 44100.0);
    auto neg = l;
    for (float& v : neg)
        v = -v;
    const auto same = stereo::stereo_pass(l, l, 1764, 25);
    ASSERT_EQ(same.width.size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_EQ(same.width[i], 0.0);
        // In 32-bit arithmetic the 1e-9 term vanishes next to a loud level.
        EXPECT_LE(same.balance[i], 0.5);
        EXPECT_GT(same.balance[i], 0.4999);
    }
    // For a very quiet signal the 1e-9 term keeps the balance just below one half.
    auto quiet = test::sine(440.0, 1.0, 44100.0, 1e-8);
    EXPECT_LT(stereo::stereo_pass(quiet, quiet, 1764, 25).balance[3], 0.49);
    const auto opposite = stereo::stereo_pass(l, neg, 1764, 25);
    EXPECT_GT(opposite.width[3], 0.999);
    EXPECT_LE(opposite.width[3], 1.0);
    const std::vector<float> silent(l.size(), 0.0f);
    const auto right_only = stereo::stereo_pass(silent, l, 1764, 25);
    EXPECT_GT(right_only.balance[3], 0.999);
    const auto empty = stereo::stereo_pass({}, {}, 1764, 25);
    EXPECT_EQ(empty.width, std::vector<double>{0.0});
    EXPECT_EQ(empty.balance, std::vector<double>{0.0});
}

// The series of a stream handed over in blocks is the whole pass's, bit for bit, whatever the
// blocks' lengths (across frame borders, shorter than a frame, past the frames counted), for a
// track of whole frames, one with a partial last frame, one shorter than a frame and none.
TEST(StereoPass, BlocksGiveTheWholePass) {
    auto l = test::white_noise(2.3, 44100.0, 0.7f, 5);
    auto r = test::sine(220.0, 2.3, 44100.0, 0.4);
    test::add(r, test::white_noise(2.3, 44100.0, 0.1f, 6));
    for (const std::size_t n :
         {l.size(), std::size_t{1764 * 40}, std::size_t{1000}, std::size_t{0}})
        for (const std::size_t frames : {std::size_t{57}, std::size_t{12}})
            for (const std::size_t block : {1u, 7u, 1763u, 1764u, 4410u, 100000u}) {
                SCOPED_TRACE(testing::Message()
                             << n << " samples, " << frames << " frames, blocks of " << block);
                const auto whole =
                    stereo::stereo_pass(std::span(l).first(n), std::span(r).first(n), 1764, frames);
                stereo::StereoPass pass(1764, frames, n);
                for (std::size_t at = 0; at < n; at += block) {
                    const std::size_t m = std::min(block, n - at);
                    pass.push(std::span(l).subspan(at, m), std::span(r).subspan(at, m));
                }
                const auto got = pass.finish();
                EXPECT_EQ(got.width, whole.width);
                EXPECT_EQ(got.balance, whole.balance);
                EXPECT_FALSE(whole.width.empty());
            }
}

} // namespace

namespace {

// The separation written out with a full sort per median; the library's sliding windows must
// give the same sums bit for bit.
quarn_analysis::hpss::Hpss reference_hpss(std::span<const float> y, std::size_t hop) {
    using namespace quarn_analysis;
    std::vector<std::vector<float>> S;
    stft::for_each_power(y, 2048, hop, [&](std::size_t, std::span<const double> p) {
        std::vector<float> row(1025);
        for (std::size_t k = 0; k < 1025; ++k)
            row[k] = static_cast<float>(std::sqrt(p[k]));
        S.push_back(row);
    });
    const auto m = static_cast<std::ptrdiff_t>(S.size());
    auto refl = [](std::ptrdiff_t x, std::ptrdiff_t n) {
        std::ptrdiff_t f = ((x % (2 * n)) + 2 * n) % (2 * n);
        return f < n ? f : 2 * n - 1 - f;
    };
    auto med = [](std::vector<float> v) {
        std::sort(v.begin(), v.end(), [](float a, float b) {
            return std::bit_cast<std::int32_t>(a) < std::bit_cast<std::int32_t>(b); // non-negative
        });
        return v[15];
    };
    auto mask = [](float a, float b) {
        const float b2 = 2.0f * b;
        const float z = std::isnan(a) ? b2 : std::max(a, b2);
        if (z < 1.1754943508222875e-38f) return 0.0f;
        const float x = a / z, yy = b2 / z;
        return (x * x) / (x * x + yy * yy);
    };
    hpss::Hpss out;
    for (std::ptrdiff_t t = 0; t < m; ++t) {
        double hs = 0, ps = 0;
        for (std::ptrdiff_t k = 0; k < 1025; ++k) {
            std::vector<float> tv, fv;
            for (int j = -15; j <= 15; ++j) {
                tv.push_back(S[refl(t + j, m)][k]);
                fv.push_back(S[t][refl(k + j, 1025)]);
            }
            const float h = med(tv), p = med(fv), s = S[t][k];
            hs += static_cast<double>(mask(h, p) * s);
            ps += static_cast<double>(mask(p, h) * s);
        }
        out.harmonic.push_back(static_cast<float>(hs));
        out.percussive.push_back(static_cast<float>(ps));
    }
    return out;
}

TEST(Hpss, SlidingMediansMatchFullSorts) {
    using namespace quarn_analysis;
    auto y = test::white_noise(0.4, 22050.0, 0.3f, 21);
    test::add(y, test::sine(700.0, 0.4, 22050.0, 0.5));
    // 11, 5, 4 and 2 frames: the time median reflects often, and the frames whose frequency
    // medians run side by side leave every remainder, fewer frames than that included.
    for (std::size_t hop : {882u, 2205u, 2940u, 8820u}) {
        const auto got = hpss::hpss_envelopes(y, hop);
        const auto want = reference_hpss(y, hop);
        EXPECT_EQ(got.harmonic, want.harmonic) << hop;
        EXPECT_EQ(got.percussive, want.percussive) << hop;
    }
    // 91 frames: more than the rows the separation keeps at once, so the rows it reads near the
    // end have replaced the first ones, and the end reflects into rows that came in long before.
    auto longer = test::white_noise(1.2, 22050.0, 0.3f, 22);
    test::add(longer, test::sine(350.0, 1.2, 22050.0, 0.4));
    for (std::size_t i = 9000; i < 12000; ++i)
        longer[i] *= 4.0f; // a loud stretch in the middle moves the medians
    const auto got = hpss::hpss_envelopes(longer, 294);
    const auto want = reference_hpss(longer, 294);
    ASSERT_EQ(got.harmonic.size(), 91u);
    EXPECT_EQ(got.harmonic, want.harmonic);
    EXPECT_EQ(got.percussive, want.percussive);
}

// The rank counts run on the widest vectors the processor has; each width it has gives the
// medians of full sorts.
TEST(Hpss, EveryVectorWidthMatchesFullSorts) {
    using namespace quarn_analysis;
    auto y = test::white_noise(0.5, 22050.0, 0.3f, 23);
    test::add(y, test::sine(440.0, 0.5, 22050.0, 0.4));
    // Digital silence and a held value between bursts: windows full of equal keys, where the key
    // that leaves and the one that comes are often the same.
    auto ties = test::white_noise(0.6, 22050.0, 0.3f, 29);
    for (std::size_t i = 2000; i < 9000; ++i)
        ties[i] = 0.0f;
    for (std::size_t i = 9000; i < 9400; ++i)
        ties[i] = 0.25f;
    int ran = 0;
    for (const auto& signal : {y, ties}) {
        const auto want = reference_hpss(signal, 441);
        for (int width : {4, 8, 16}) {
            if (!hpss::detail::use_rank_width(width)) continue;
            ++ran;
            const auto got = hpss::hpss_envelopes(signal, 441);
            EXPECT_EQ(got.harmonic, want.harmonic) << width;
            EXPECT_EQ(got.percussive, want.percussive) << width;
        }
    }
    EXPECT_TRUE(hpss::detail::use_rank_width(0));
    EXPECT_FALSE(hpss::detail::use_rank_width(5));
    EXPECT_GE(ran, 1); // the portable width is always there
}

} // namespace

} // namespace frontend_test
