// Full analysis of a generated stereo song: 4 minutes (goal under 3 s on one core) and 20 minutes
// (goal under 60 s). The song has sections of different timbre over a steady beat.
#include "analysis_song.hpp"

#include "quarn_analysis/analyze.hpp"

#include <benchmark/benchmark.h>

namespace {

void analyse_song(benchmark::State& state) {
    std::vector<float> left, right;
    make_song(static_cast<double>(state.range(0)), left, right);
    for (auto _ : state) {
        auto doc = quarn_analysis::analyze::analyze_stereo(left, right, "bench", "");
        benchmark::DoNotOptimize(doc);
    }
    state.counters["audio_s"] = static_cast<double>(state.range(0));
}

BENCHMARK(analyse_song)->Arg(240)->Arg(1200)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
