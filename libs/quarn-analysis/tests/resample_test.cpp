#include "quarn_analysis/resample.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

namespace resample_test {

namespace {

using namespace quarn_analysis;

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

// The phases' weights of a repeating ratio, made once each: every output within a rounding of
// the kernel sum (the eight partial sums' order and the exact position), the same length, the
// same bits at every vector width, over the signal's ends and block remainders; a ratio whose
// phases do not repeat soon is left to the kernel sum.
TEST(Resample, RepeatingPhasesKeepTheKernelSum) {
    const auto noise = test::white_noise(0.3, 48000.0, 0.8f, 33);
    struct Case {
        std::uint32_t from, to;
    };
    const Case ratios[] = {{48000, 44100}, {96000, 44100}, {32000, 44100}, {22050, 44100},
                           {48000, 22050}, {3, 2},         {44100, 22050}};
    const std::size_t lengths[] = {1, 2, 7, 75, 151, 1000, noise.size()};
    for (const auto c : ratios) {
        for (const std::size_t n : lengths) {
            const auto x = std::span(noise).first(n);
            const auto want = reference_resample(x, c.from, c.to);
            std::optional<std::vector<float>> first;
            for (int width : {2, 4, 8}) {
                if (!resample::detail::use_lane_width(width)) continue;
                SCOPED_TRACE(testing::Message()
                             << width << ": " << c.from << "->" << c.to << ", " << n << " samples");
                const auto got = resample::resample_by_phases(x, c.from, c.to);
                ASSERT_TRUE(got);
                ASSERT_EQ(got->size(), want.size());
                double worst = 0;
                for (std::size_t i = 0; i < got->size(); ++i)
                    worst = std::max(worst, std::fabs(static_cast<double>((*got)[i]) - want[i]));
                EXPECT_LT(worst, 2e-6);
                if (!first) first = *got;
                EXPECT_EQ(bits_differing(*got, *first), 0u);
            }
        }
    }
    EXPECT_TRUE(resample::detail::use_lane_width(0));
    EXPECT_FALSE(resample::resample_by_phases(noise, 44101, 44100));
    EXPECT_FALSE(resample::resample_by_phases(noise, 0, 44100));
    EXPECT_EQ(*resample::resample_by_phases(noise, 44100, 44100), noise);
}

// The repeating phases handed over in blocks of any size give the whole signal's bits at every
// width, its ends and all; inputs past the announced length are left out; a sample that is not
// finite reaches only the outputs whose windows hold it (the rest keep the clean signal's bits).
TEST(Resample, PhasesInBlocksGiveTheWholeSignalsBits) {
    const auto noise = test::white_noise(0.3, 48000.0, 0.8f, 35);
    auto spiked = noise;
    spiked[5000] = std::numeric_limits<float>::quiet_NaN();
    spiked[9000] = -std::numeric_limits<float>::infinity();
    struct Case {
        std::uint32_t from, to;
    };
    const Case ratios[] = {{48000, 44100}, {96000, 44100}, {32000, 44100}, {3, 2}};
    const std::size_t lengths[] = {1, 75, noise.size()};
    const std::size_t blocks[] = {1, 7, 160, 4410, 100000};
    const std::vector<float>* const signals[] = {&noise, &spiked};
    for (int width : {2, 4, 8}) {
        if (!resample::detail::use_lane_width(width)) continue;
        for (const auto c : ratios) {
            for (const auto* signal : signals)
                for (const std::size_t n : lengths) {
                    const auto x = std::span(*signal).first(n);
                    const auto whole = *resample::resample_by_phases(x, c.from, c.to);
                    for (const std::size_t b : blocks) {
                        SCOPED_TRACE(testing::Message() << width << ": " << c.from << "->" << c.to
                                                        << ", " << n << " in blocks of " << b);
                        auto stream = resample::PhaseStream::make(c.from, c.to, n);
                        ASSERT_TRUE(stream);
                        EXPECT_EQ(stream->output_length(), whole.size());
                        std::vector<float> got;
                        for (std::size_t at = 0; at < n; at += b)
                            stream->push(x.subspan(at, std::min(b, n - at)), got);
                        stream->push(x.first(std::min<std::size_t>(n, 3)), got); // past the end
                        stream->finish(got);
                        EXPECT_EQ(bits_differing(got, whole), 0u);
                    }
                }
            const auto clean = *resample::resample_by_phases(noise, c.from, c.to);
            const auto poisoned = *resample::resample_by_phases(spiked, c.from, c.to);
            const double ratio = static_cast<double>(c.to) / c.from;
            const auto near = static_cast<std::size_t>(std::ceil(9000 * ratio + 2000));
            EXPECT_EQ(
                bits_differing(std::span(poisoned).subspan(near), std::span(clean).subspan(near)),
                0u);
        }
    }
    EXPECT_TRUE(resample::detail::use_lane_width(0));
    EXPECT_FALSE(resample::PhaseStream::make(44101, 44100, 10));
    EXPECT_FALSE(resample::PhaseStream::make(0, 44100, 10));
    EXPECT_FALSE(resample::PhaseStream::make(44100, 44100, 10));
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

} // namespace

} // namespace resample_test
