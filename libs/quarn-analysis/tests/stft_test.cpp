#include "quarn_analysis/spectrum.hpp"
#include "quarn_analysis/stft.hpp"

#include "signals.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

namespace stft_test {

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

// A frame loaded from the samples: each one times its window value, zeros past the samples' end,
// whether the frame ends inside them, at their end, across it or after it.
TEST(FrameMagnitudes, LoadWindowsTheSamplesAndZeroesPastTheEnd) {
    const std::vector<float> samples{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> window{1, 0.5, 2, 0.25, 1, 1, 3, 0.5};
    spectrum::FrameMagnitudes m(8);
    const struct {
        std::size_t from;
        std::vector<double> want;
    } cases[] = {
        {0, {1, 1, 6, 1, 5, 6, 21, 4}},       {2, {3, 2, 10, 1.5, 7, 8, 27, 5}},
        {5, {6, 3.5, 16, 2.25, 10, 0, 0, 0}}, {10, {0, 0, 0, 0, 0, 0, 0, 0}},
        {12, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::fill(m.frame().begin(), m.frame().end(), -1.0);
        m.load(samples, c.from, window);
        EXPECT_EQ(std::vector<double>(m.frame().begin(), m.frame().end()), c.want)
            << "from " << c.from;
    }
    // A frame of some length inside noise, at every width of the frame loops: the plain
    // products, bit for bit.
    const auto noise = test::white_noise(0.1, 22050.0, 0.7f, 5);
    const std::size_t n = 1027;
    const auto hann = stft::periodic_hann(n);
    spectrum::FrameMagnitudes wide(n);
    int ran = 0;
    for (int width : {2, 4, 8}) {
        if (!stft::detail::use_frame_width(width)) continue;
        ++ran;
        for (std::size_t from : {std::size_t{0}, std::size_t{3}, noise.size() - n}) {
            wide.load(noise, from, hann);
            for (std::size_t j = 0; j < n; ++j) {
                const volatile double product = static_cast<double>(noise[from + j]) * hann[j];
                ASSERT_EQ(wide.frame()[j], product) << "width " << width << " from " << from;
            }
        }
    }
    EXPECT_TRUE(stft::detail::use_frame_width(0));
    EXPECT_GE(ran, 1);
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

} // namespace

} // namespace stft_test
