// Full analysis of a generated stereo song: 4 minutes (goal under 3 s on one core) and 20 minutes
// (goal under 60 s). The song has sections of different timbre over a steady beat.
#include "analysis_song.hpp"

#include "quarn_analysis/analyze.hpp"
#include "quarn_analysis/hpss.hpp"
#include "quarn_analysis/resample.hpp"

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

// The resampler alone: 4 minutes of mono audio from 44100 to 22050 Hz.
void resample_halving(benchmark::State& state) {
    std::vector<float> left, right;
    make_song(240.0, left, right);
    for (auto _ : state) {
        auto out = quarn_analysis::resample::resample(left, 44100, 22050);
        benchmark::DoNotOptimize(out);
    }
}

// The harmonic-percussive separation of 4 minutes at 22050 Hz.
void hpss_song(benchmark::State& state) {
    std::vector<float> left, right;
    make_song(240.0, left, right);
    const auto mid22 = quarn_analysis::resample::resample(left, 44100, 22050);
    for (auto _ : state) {
        auto out = quarn_analysis::hpss::hpss_envelopes(mid22, 882);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK(hpss_song)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(resample_halving)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(analyse_song)->Arg(240)->Arg(1200)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
