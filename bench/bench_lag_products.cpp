// Lag products of an onset envelope the size the built-in tempo detector sees: three minutes at
// 100 frames per second, lags for 40 to 240 beats per minute. "plain" is the one-lag-at-a-time
// loop the result must equal bit for bit.
#include "quarn_processors/builtin/dsp.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<double> envelope() {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x(18000);
    for (auto& v : x)
        v = unit(rng);
    return x;
}

void BM_LagProducts(benchmark::State& state) {
    const auto x = envelope();
    for (auto _ : state)
        benchmark::DoNotOptimize(quarn_processors::builtin::dsp::lag_products(x, 25, 150));
}
BENCHMARK(BM_LagProducts);

void BM_LagProductsPlain(benchmark::State& state) {
    const auto x = envelope();
    for (auto _ : state) {
        std::vector<double> out;
        for (std::size_t lag = 25; lag <= 150; ++lag) {
            double acc = 0.0;
            for (std::size_t j = 0; j + lag < x.size(); ++j)
                acc += x[j] * x[j + lag];
            out.push_back(acc);
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LagProductsPlain);

} // namespace
