#include "quarn_analysis/chroma.hpp"
#include "quarn_analysis/cqt.hpp"
#include "quarn_analysis/cqt_basis.hpp"
#include "quarn_analysis/key.hpp"

#include "quarn_analysis/resample.hpp"

#include "signals.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace pitch_test {

namespace {

using namespace quarn_analysis;

TEST(CqtBasis, BandwidthWaveletAndSparsity) {
    std::vector<double> f(72);
    for (std::size_t k = 0; k < f.size(); ++k)
        f[k] = 100.0 * std::pow(2.0, k / 36.0);
    const auto a = cqt_basis::relative_bandwidth(f);
    const double r = std::pow(2.0, 1.0 / 18.0);
    for (double v : a)
        EXPECT_NEAR(v, (r - 1) / (r + 1), 1e-12);
    EXPECT_NEAR(a[0], 0.01925, 1e-4);

    // A filter of length 10.5 covers offsets -6 .. 4: 11 samples, unit L1 norm.
    const auto w = cqt_basis::wavelet(16, 1000.0, 10.5, 22050.0);
    std::size_t nonzero = 0;
    double l1 = 0.0;
    for (const auto& z : w) {
        if (std::abs(z) > 0) ++nonzero;
        l1 += std::abs(z);
    }
    EXPECT_EQ(nonzero, 10u); // the periodic Hann's first value is zero
    EXPECT_NEAR(l1, 1.0, 1e-12);

    std::vector<std::complex<double>> row(9, {0.001, 0.0});
    row[4] = {1.0, 1.0};
    const auto sparse = cqt_basis::sparsify(row);
    ASSERT_FALSE(sparse.empty());
    EXPECT_TRUE(
        std::any_of(sparse.begin(), sparse.end(), [](const auto& e) { return e.first == 4; }));
    EXPECT_LT(sparse.size(), row.size());
}

TEST(CqtBasisDeathTest, NeedsTwoFrequencies) {
    EXPECT_DEATH(cqt_basis::relative_bandwidth(std::vector<double>{440.0}),
                 "two or more frequencies");
}

// The constant-Q magnitudes as the steps describe them, one frame and one bin at a time, each
// frame through a plan of its own; FFTW's estimated plans of one size compute alike, so the
// library's transform must give these bits.
std::vector<std::vector<double>> plain_cqt(std::span<const float> y0, const cqt::CqtSettings& s,
                                           double sr) {
    const std::size_t b = s.bins_per_octave;
    std::vector<double> freqs(s.n_bins);
    for (std::size_t k = 0; k < s.n_bins; ++k)
        freqs[k] = std::pow(2.0, static_cast<double>(k) / static_cast<double>(b)) * s.fmin;
    const auto alpha = cqt_basis::relative_bandwidth(freqs);
    const std::size_t n_oct = (s.n_bins + b - 1) / b;
    const std::size_t n_filt = std::min(s.n_bins, b);
    double cutoff = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < s.n_bins; ++k)
        cutoff = std::max(cutoff, freqs[k] * (1.0 + 0.750091552734375 * alpha[k]));
    const long c1 = std::max(0L, static_cast<long>(std::ceil(std::log2(0.5 * sr / cutoff)) - 2));
    const long c2 =
        std::max(0L, static_cast<long>(std::countr_zero(s.hop)) - static_cast<long>(n_oct) + 1);
    std::vector<float> signal(y0.begin(), y0.end());
    double rate = sr;
    std::size_t hop = s.hop;
    if (const long early = std::min(c1, c2); early > 0) {
        const auto D = static_cast<std::uint32_t>(1u << early);
        signal = resample::resample(y0, D, 1);
        for (float& v : signal)
            v *= static_cast<float>(std::sqrt(static_cast<double>(D)));
        rate = sr / D;
        hop /= D;
    }
    const double working = rate;
    std::vector<std::vector<double>> out(s.n_bins);
    std::size_t K = std::numeric_limits<std::size_t>::max();
    std::size_t l = s.n_bins;
    for (std::size_t oct = 0; oct < n_oct; ++oct) {
        const std::size_t p = l > n_filt ? l - n_filt : 0;
        const auto basis = cqt_basis::octave_basis(std::span(freqs).subspan(p, l - p),
                                                   std::span(alpha).subspan(p, l - p), rate,
                                                   std::sqrt(working / rate));
        const std::size_t S = basis.n_fft;
        const std::size_t F = signal.size() / hop + 1;
        K = std::min(K, F);
        auto* in = static_cast<double*>(fftw_malloc(sizeof(double) * S));
        auto* X = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (S / 2 + 1)));
        for (std::size_t j = 0; j < F; ++j) {
            fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(S), in, X, FFTW_ESTIMATE);
            for (std::size_t i = 0; i < S; ++i) {
                const auto at =
                    static_cast<std::ptrdiff_t>(j * hop + i) - static_cast<std::ptrdiff_t>(S / 2);
                in[i] = at >= 0 && at < static_cast<std::ptrdiff_t>(signal.size())
                            ? static_cast<double>(signal[static_cast<std::size_t>(at)])
                            : 0.0;
            }
            fftw_execute(plan);
            fftw_destroy_plan(plan);
            for (std::size_t r = 0; r < basis.rows.size(); ++r) {
                double re = 0.0, im = 0.0;
                for (const auto& [idx, w] : basis.rows[r]) {
                    re += w.real() * X[idx][0] - w.imag() * X[idx][1];
                    im += w.real() * X[idx][1] + w.imag() * X[idx][0];
                }
                const std::size_t k = p + r;
                out[k].push_back(std::sqrt(re * re + im * im) /
                                 std::sqrt(working / (alpha[k] * freqs[k])));
            }
        }
        fftw_free(in);
        fftw_free(X);
        if (oct + 1 < n_oct && hop % 2 == 0 && p > 0 && freqs[p - 1] <= rate / 5.0) {
            rate *= 0.5;
            signal = resample::resample(signal, 2, 1);
            for (float& v : signal)
                v *= 1.4142135f;
            hop /= 2;
        }
        l = p;
    }
    for (auto& row : out)
        row.resize(K == std::numeric_limits<std::size_t>::max() ? 0 : K);
    return out;
}

// Lengths whose frame counts leave every remainder of the frames taken at once, fewer frames than
// that, more frames than one stretch of the signal holds, a hop that down-samples early, an odd
// hop in the lower octaves (frames off the transform's alignment), and the chroma settings' tuned
// lowest frequency.
TEST(Cqt, MagnitudesAreThoseOfTheStepsFrameByFrame) {
    struct Case {
        std::size_t samples;
        cqt::CqtSettings settings;
        double rate;
    };
    cqt::CqtSettings tuned;
    tuned.fmin *= std::pow(2.0, -0.13 / 36.0);
    cqt::CqtSettings short_hop;
    short_hop.hop = 256;
    cqt::CqtSettings few_bins;
    few_bins.n_bins = 60;
    few_bins.hop = 4096;
    cqt::CqtSettings odd_hop;
    odd_hop.hop = 300; // 150, then 75 from the third octave down
    const std::vector<Case> cases{
        {22050, {}, 22050.0},        {22050 + 512, {}, 22050.0},  {22050 + 1024, {}, 22050.0},
        {22050 + 1536, {}, 22050.0}, {700, {}, 22050.0},          {1500, tuned, 22050.0},
        {33333, tuned, 22050.0},     {30000, short_hop, 22050.0}, {40000, few_bins, 44100.0},
        {30000, odd_hop, 22050.0},
    };
    // The filter sums run at every vector width the processor has, each to the same bits.
    for (int width : {2, 4}) {
        if (!cqt::detail::use_filter_width(width)) continue;
        SCOPED_TRACE(width);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.samples);
            auto y = test::chord({57, 61, 64}, static_cast<double>(c.samples) / c.rate, c.rate);
            y.resize(c.samples, 0.25f);
            const auto want = plain_cqt(y, c.settings, c.rate);
            EXPECT_EQ(cqt::cqt_magnitude(y, c.settings, c.rate), want);
        }
    }
    cqt::detail::use_filter_width(0);
}

TEST(Cqt, EmptySignalGivesOneZeroFramePerBin) {
    const auto m = cqt::cqt_magnitude({}, cqt::CqtSettings{}, 22050.0);
    ASSERT_EQ(m.size(), 252u);
    for (const auto& row : m)
        EXPECT_EQ(row, std::vector<double>{0.0});
}

TEST(Cqt, SinePeaksInItsBin) {
    // A4 = 440 Hz lies 9 semitones + 3 octaves above C1: bin 36 * 3 + 27 = 135.
    const auto m = cqt::cqt_magnitude(test::sine(440.0, 2.0, 22050.0), cqt::CqtSettings{}, 22050.0);
    const std::size_t t = m[0].size() / 2;
    std::size_t best = 0;
    for (std::size_t k = 0; k < m.size(); ++k)
        if (m[k][t] > m[best][t]) best = k;
    EXPECT_EQ(best, 135u);
}

TEST(Chroma, SineOnCAndSilence) {
    const auto c = chroma::chroma_cqt(test::sine(261.63, 2.0, 22050.0), 22050.0);
    ASSERT_GT(c.size(), 10u);
    for (std::size_t t = 5; t + 5 < c.size(); ++t) {
        EXPECT_EQ(std::max_element(c[t].begin(), c[t].end()) - c[t].begin(), 0) << t;
        EXPECT_DOUBLE_EQ(c[t][0], 1.0);
    }
    for (const auto& f : chroma::chroma_cqt(std::vector<float>(22050, 0.0f), 22050.0))
        for (double v : f)
            EXPECT_EQ(v, 0.0);
}

TEST(Key, ProfilesCamelotAndHue) {
    const std::array<double, 12> major{6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                       2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
    const auto c = key::key_from_chroma(major);
    EXPECT_EQ(c.pitch_class, 0);
    EXPECT_EQ(c.scale, schema::Scale::Major);
    EXPECT_NEAR(c.strength, 1.0, 1e-12);
    const std::array<double, 12> minor{6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                       2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
    std::array<double, 12> a_minor{};
    for (int i = 0; i < 12; ++i)
        a_minor[(i + 9) % 12] = minor[i];
    const auto am = key::key_from_chroma(a_minor);
    const auto d = key::key_dict(am.pitch_class, am.scale, am.strength);
    EXPECT_EQ(d.key, schema::PitchClass::A);
    EXPECT_EQ(d.camelot, "8A");
    EXPECT_EQ(d.hue, 105);
    const auto bm = key::key_dict(11, schema::Scale::Minor, 0.12345);
    EXPECT_EQ(bm.camelot, "10A");
    EXPECT_EQ(bm.hue, 165);
    EXPECT_EQ(bm.strength.value(), 0.123);
    EXPECT_EQ(key::key_dict(0, schema::Scale::Major, 0).camelot, "8B");
    // Flat chroma: C major, strength 0.
    const auto flat = key::key_from_frames(std::vector<chroma::Frame>{});
    EXPECT_EQ(flat.key, schema::PitchClass::C);
    EXPECT_EQ(flat.scale, schema::Scale::Major);
    EXPECT_EQ(flat.strength.value(), 0.0);
    EXPECT_EQ(flat.hue, 0);
}

// Sine triads of a progression in a key: the estimate names the key.
TEST(Key, TriadProgressionsNameTheirKey) {
    struct Case {
        std::vector<std::vector<int>> chords;
        schema::PitchClass tonic;
        schema::Scale scale;
    };
    const Case cases[] = {
        {{{60, 64, 67}, {65, 69, 72}, {67, 71, 74}, {60, 64, 67}},
         schema::PitchClass::C,
         schema::Scale::Major},
        {{{57, 60, 64}, {62, 65, 69}, {64, 68, 71}, {57, 60, 64}},
         schema::PitchClass::A,
         schema::Scale::Minor},
        {{{62, 66, 69}, {67, 71, 74}, {69, 73, 76}, {62, 66, 69}},
         schema::PitchClass::D,
         schema::Scale::Major},
    };
    for (const auto& c : cases) {
        std::vector<float> y;
        for (const auto& ch : c.chords) {
            std::vector<float> part;
            for (int note : ch) {
                test::add(part, test::sine(test::midi_hz(note), 1.5, 22050.0, 0.2));
                test::add(part, test::sine(test::midi_hz(note - 12), 1.5, 22050.0, 0.1));
            }
            y.insert(y.end(), part.begin(), part.end());
        }
        const auto k = key::key_from_frames(chroma::chroma_cqt(y, 22050.0));
        EXPECT_EQ(k.key, c.tonic) << schema::pitch_class_name(k.key);
        EXPECT_EQ(k.scale, c.scale);
        EXPECT_GT(k.strength.value(), 0.5);
    }
}

} // namespace

} // namespace pitch_test
