#include "quarn_analysis/hpss.hpp"
#include "quarn_analysis/stft.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace hpss_test {

namespace {

using namespace quarn_analysis;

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

} // namespace hpss_test
