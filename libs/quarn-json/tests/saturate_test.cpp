// The conversion of doubles to integers at the edges of each integer's range.
#include "quarn_json/saturate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace saturate_test {

namespace {

using quarn_json::saturating_cast;

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

TEST(SaturatingCast, UnsignedCountsStopAtZeroAndAtTheTop) {
    EXPECT_EQ(saturating_cast<std::uint64_t>(std::nan("")), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-0.0), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-3.5), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(-INFINITY), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(0.999), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(41.9), 41u);
    // The largest double below 2^64 converts exactly; 2^64 itself and beyond saturate.
    EXPECT_EQ(saturating_cast<std::uint64_t>(std::nextafter(kTwo64, 0.0)),
              std::uint64_t{18446744073709549568u});
    EXPECT_EQ(saturating_cast<std::uint64_t>(kTwo64), UINT64_MAX);
    EXPECT_EQ(saturating_cast<std::uint64_t>(INFINITY), UINT64_MAX);
    EXPECT_EQ(saturating_cast<std::uint32_t>(5e9), UINT32_MAX);
}

TEST(SaturatingCast, SignedIndicesStopAtBothEnds) {
    EXPECT_EQ(saturating_cast<std::int64_t>(std::nan("")), 0);
    EXPECT_EQ(saturating_cast<std::int64_t>(-2.9), -2);
    EXPECT_EQ(saturating_cast<std::int64_t>(std::nextafter(kTwo63, 0.0)),
              std::int64_t{9223372036854774784});
    EXPECT_EQ(saturating_cast<std::int64_t>(kTwo63), INT64_MAX);
    EXPECT_EQ(saturating_cast<std::int64_t>(-kTwo63), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), INT64_MIN);
    EXPECT_EQ(saturating_cast<std::int32_t>(-3e9), INT32_MIN);
    EXPECT_EQ(saturating_cast<std::int32_t>(2147483646.5), 2147483646);
    static_assert(saturating_cast<std::int64_t>(7.5) == 7);
}

} // namespace

} // namespace saturate_test
