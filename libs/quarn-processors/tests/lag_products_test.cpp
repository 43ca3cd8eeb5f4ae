// Lag products of the built-in tempo detector.
#include "quarn_processors/builtin/dsp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace lag_products_test {

namespace {

using quarn_processors::builtin::dsp::lag_products;

// The definition, one lag at a time.
std::vector<double> plain(const std::vector<double>& x, std::size_t lo, std::size_t hi) {
    std::vector<double> out;
    for (std::size_t lag = lo; lag <= hi; ++lag) {
        double acc = 0.0;
        for (std::size_t j = 0; j + lag < x.size(); ++j)
            acc += x[j] * x[j + lag];
        out.push_back(acc);
    }
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(LagProducts, SmallCases) {
    const std::vector<double> x{1, 2, 3};
    EXPECT_EQ(lag_products(x, 0, 2), (std::vector<double>{14, 8, 3}));
    EXPECT_EQ(lag_products(x, 3, 4), (std::vector<double>{0, 0}));
    EXPECT_EQ(lag_products(x, 2, 5), (std::vector<double>{3, 0, 0, 0}));
    EXPECT_EQ(lag_products({}, 0, 1), (std::vector<double>{0, 0}));
    EXPECT_TRUE(lag_products(x, 5, 4).empty());
    EXPECT_EQ(lag_products(x, 1, 1), (std::vector<double>{8}));
}

TEST(LagProducts, EqualToTheLeftToRightSumBitForBit) {
    // values of mixed magnitude make the sum depend on the order of additions
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    const std::size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 257, 1000};
    for (std::size_t n : sizes) {
        std::vector<double> x(n);
        for (auto& v : x)
            v = std::ldexp(unit(rng), exponent(rng));
        const std::pair<std::size_t, std::size_t> ranges[] = {
            {0, 0},    {0, 3},     {0, 4},
            {1, 6},    {2, 11},    {0, 7},
            {5, 12},   {0, n + 5}, {n / 2, n / 2 + 9},
            {n, n + 2}};
        for (const auto& [lo, hi] : ranges) {
            EXPECT_TRUE(same_bits(lag_products(x, lo, hi), plain(x, lo, hi)))
                << "n=" << n << " lags " << lo << ".." << hi;
        }
    }
}

TEST(LagProducts, LastLagOfTheWholeRange) {
    // the loop ends on the last lag even when it is the largest representable one
    const std::vector<double> x{1, 2};
    const std::size_t top = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(lag_products(x, top - 1, top), (std::vector<double>{0, 0}));
    EXPECT_EQ(lag_products(x, top, top), (std::vector<double>{0}));
}

} // namespace

} // namespace lag_products_test
