// Writing a library-sized document (10,000 rows) as the renderer's JSON.stringify with indent 1,
// and reading it back with the strict reader.
//
// Set QUARN_BENCH_DUMP=<path> to write the document there, so the same bytes can be timed with
// `node bench/node_stringify.mjs <path>` (scripts/run-bench does). RapidJSON, when its headers
// are installed, parses and writes the same text in this program as the anchor.
#include "json_document.hpp"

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

} // namespace
