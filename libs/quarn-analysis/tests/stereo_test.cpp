#include "quarn_analysis/stereo.hpp"

#include "signals.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace stereo_test {

namespace {

using namespace quarn_analysis;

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

} // namespace stereo_test
