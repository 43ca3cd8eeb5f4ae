// Writing a library-sized document (10,000 rows) as the renderer's JSON.stringify with indent 1,
// and reading it back with the strict reader.
//
// Set QUARN_BENCH_DUMP=<path> to write the document there, so the same bytes can be timed with
// `node bench/node_stringify.mjs <path>` (scripts/run-bench does). RapidJSON, when its headers
// are installed, parses and writes the same text in this program as the anchor.
#include "quarn_json/reader.hpp"
#include "quarn_storage/ordered.hpp"

#include <benchmark/benchmark.h>

#if QUARN_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace {

using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

Value library_document(std::size_t rows) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Array tracks;
    tracks.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        Object t;
        t.emplace("id", "01jf" + std::to_string(1000000000000000000ull + i * 7919));
        t.emplace("title", "Track n\u00b0" + std::to_string(i) + " \u2014 \"night drive\"");
        t.emplace(
            "prompt",
            "dreamy synthwave, warm analog pads, 92 bpm, female vocals, reverb-soaked\nline two");
        t.emplace("tags", Array{"synthwave", "night", "\u00e9t\u00e9"});
        t.emplace("createdAt", 1734000000000 + static_cast<std::int64_t>(i) * 60000);
        t.emplace("durationSec", 90.0 + unit(rng) * 180.0);
        t.emplace("bpm", 60 + static_cast<int>(unit(rng) * 120));
        t.emplace("key", "A minor");
        t.emplace("favorite", i % 7 == 0);
        t.emplace("rating", Value(nullptr));
        t.emplace("seed", static_cast<std::uint64_t>(rng()));
        t.emplace("engine", Object{{"id", "vx.quarn.engine.acestep"}, {"version", "1.4.2"}});
        Object audio;
        audio.emplace("containerBytes", 40000000 + i);
        audio.emplace("sampleRateHz", 48000);
        audio.emplace("channels", 2);
        audio.emplace("bitsPerSample", 24);
        audio.emplace("frames", 8640000 + i);
        audio.emplace("durationSec", 180.0 + static_cast<double>(i) / 48000.0);
        t.emplace("audio", std::move(audio));
        t.emplace("loudnessLufs", -14.0 + unit(rng) * 4.0);
        t.emplace("lineage", Object{{"parentId", Value(nullptr)}, {"operation", "create"}});
        tracks.push_back(Value(std::move(t)));
    }
    Object doc;
    doc.emplace("version", 3);
    doc.emplace("tracks", std::move(tracks));
    return Value(std::move(doc));
}

const Value& document() {
    static const Value doc = library_document(10'000);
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

} // namespace
