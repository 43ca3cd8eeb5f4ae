#include "quarn_analysis/mel.hpp"
#include "quarn_analysis/mfcc.hpp"
#include "quarn_analysis/onset.hpp"
#include "quarn_analysis/stft.hpp"
#include "quarn_analysis/tuning.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace mel_test {

namespace {

using namespace quarn_analysis;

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

} // namespace

} // namespace mel_test
