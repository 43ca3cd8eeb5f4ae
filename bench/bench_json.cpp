// Writing a library-sized document (10,000 rows) as the renderer's JSON.stringify with indent 1,
// and reading it back with the strict reader. First, interleaved rounds of the reader beside
// RapidJSON's DOM parse of the same text (goal: at most 0.9 of its time); then the single
// benchmarks.
//
// Set QUARN_BENCH_DUMP=<path> to write the document there, so the same bytes can be timed with
// `node bench/node_stringify.mjs <path>` (scripts/run-bench does). RapidJSON, when its headers
// are installed, parses and writes the same text in this program as the anchor.
#include "json_document.hpp"
#include "rounds.hpp"

#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/ordered.hpp"

#include <benchmark/benchmark.h>

#if QUARN_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using quarn_json::Value;

const Value& document() {
    static const Value doc = json_document::library_document(10'000);
    return doc;
}

void BM_StringifyIndent1(benchmark::State& state) {
    const Value& doc = document();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = quarn_storage::ordered::stringify(doc, 1);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StringifyIndent1)->Unit(benchmark::kMillisecond);

void BM_ParseStrict(benchmark::State& state) {
    const std::string text = quarn_storage::ordered::stringify(document(), 1);
    if (const char* dump = std::getenv("QUARN_BENCH_DUMP")) {
        std::ofstream(dump, std::ios::binary) << text;
    }
    for (auto _ : state) {
        auto v = quarn_json::parse(text);
        if (!v) state.SkipWithError(v.error().display().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_ParseStrict)->Unit(benchmark::kMillisecond);

#if QUARN_HAVE_RAPIDJSON
// The anchors: RapidJSON's DOM parse of the same text, and its indented writer (one space).
void BM_RapidJsonParse(benchmark::State& state) {
    const std::string text = quarn_storage::ordered::stringify(document(), 1);
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        if (d.HasParseError()) state.SkipWithError("RapidJSON refused the document");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWriteIndent1(benchmark::State& state) {
    const std::string text = quarn_storage::ordered::stringify(document(), 1);
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer out;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> w(out);
        w.SetIndent(' ', 1);
        d.Accept(w);
        benchmark::DoNotOptimize(out.GetString());
    }
}
BENCHMARK(BM_RapidJsonWriteIndent1)->Unit(benchmark::kMillisecond);
#endif

#if QUARN_HAVE_RAPIDJSON
// Each round's figure is the mean of a few parses, each tree freed as the benchmarks free it.
void print_rounds() {
    const std::string text = quarn_storage::ordered::stringify(document(), 1);
    constexpr int kParses = 8;
    auto timed = [](auto parse_once) {
        return [parse_once](std::optional<double>& ms) {
            bool ok = true;
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kParses; ++i)
                ok = parse_once() && ok;
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count() /
                 kParses;
            return ok;
        };
    };
    auto reader = [&] {
        auto v = quarn_json::parse(text);
        benchmark::DoNotOptimize(v);
        return v.has_value();
    };
    auto rapid = [&] {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(d);
        return !d.HasParseError();
    };
    // The heap grows to hold the first tree once per process, and whichever parses first pays
    // for its pages (some 4 ms here) while the other then reuses them: both parse once before
    // the rounds, so the first round weighs the two parsers as the others do.
    (void)reader();
    (void)rapid();
    rounds::compare("reading the 10,000-row document (" + std::to_string(text.size()) +
                        " bytes), one parse",
                    {{"reader", timed(reader)}, {"RapidJSON", timed(rapid)}}, 0.9,
                    "the strict reader's tree beside RapidJSON's DOM");
}
#endif

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
#if QUARN_HAVE_RAPIDJSON
    print_rounds();
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
