// Cleaning a model's answer must stay linear in its length: model servers can send megabytes (an
// unclosed reasoning block, a long code fence, CRLF line ends). Each case reports its complexity.
#include "quarn_contract/assist_prompts.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using quarn_contract::assist_prompts::clean_output;

std::string repeat(std::string_view s, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + s.size());
    while (out.size() < bytes)
        out += s;
    return out;
}

void run(benchmark::State& state, const std::string& text, bool lyrics) {
    for (auto _ : state)
        benchmark::DoNotOptimize(clean_output(lyrics, text));
    state.SetComplexityN(static_cast<benchmark::IterationCount>(text.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_UnclosedReasoning(benchmark::State& state) {
    run(state, "<think>" + repeat("<thin <think <</thin", state.range(0)), true);
}

void BM_ManyReasoningBlocks(benchmark::State& state) {
    run(state, repeat("<THINK>x</think>la\r\n", state.range(0)), true);
}

void BM_LongFence(benchmark::State& state) {
    run(state, "```" + repeat("`` ", state.range(0)) + "\nla", true);
}

void BM_LyricsCrlfAndBlankLines(benchmark::State& state) {
    run(state, repeat("la la \t\r\n\r\n\r\n\r\n", state.range(0)), true);
}

void BM_LineSeparators(benchmark::State& state) {
    run(state, repeat("\u2028 \u2029", state.range(0)), false);
}

void BM_StylePrompt(benchmark::State& state) {
    run(state, repeat("lofi, tape, \"85 bpm\"\n", state.range(0)), false);
}

constexpr std::int64_t kMin = 1 << 16;
constexpr std::int64_t kMax = 1 << 23;

BENCHMARK(BM_UnclosedReasoning)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_ManyReasoningBlocks)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_LongFence)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_LyricsCrlfAndBlankLines)
    ->RangeMultiplier(4)
    ->Range(kMin, kMax)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_LineSeparators)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity(benchmark::oN);
BENCHMARK(BM_StylePrompt)->RangeMultiplier(4)->Range(kMin, kMax)->Complexity(benchmark::oN);

} // namespace
