// The library channels at 10,000 tracks, called through the Core's channel registry as the
// renderer's calls run (arguments read, the facade's operation, the reply written as JSON):
// "library:list", "library:filter" with a like and a tag, one like toggled with
// "library:setLike" (one atomic, synced rewrite of the document per call), and
// "library:lineage" of a take at the end of a chain of 20 with a 10 MB audio file, first read
// whole, then answered from the digest kept for the unchanged file.
//
// Goals: lineage with a kept digest under 5 ms and well below the first read of the audio; the
// like toggle within one document rewrite (bench_library's BM_WriteSynced) plus 10 ms; the filter
// below the list. BM_FacadeList is the list's anchor: the same rows made by the facade and not
// written as JSON; what the channel adds on top is the JSON value of 10,000 rows (measured at
// three to four times the facade's own work).
#include "quarn_core/wiring/library.hpp"

#include "library_fixture.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_library/service.hpp"

#include "quarn_async/blocking.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace quarn_library;
using quarn_core::registry::DispatchOutcome;
using quarn_json::Value;

constexpr std::size_t kTracks = 10000;
constexpr std::size_t kChain = 20;

// The library benchmarks' runner and the host and analysis with nothing attached.
using library_fixture::Analysis;
using library_fixture::Host;
using library_fixture::run;

// A tracks root of kTracks tracks, every seventh liked, tags from a small set; the last kChain
// tracks each derived from the one before, the last with a 10 MB audio file.
struct Channels {
    fs::path root;
    std::shared_ptr<service::Library> library;
    std::shared_ptr<quarn_core::registry::Registry> registry =
        quarn_core::registry::Registry::create();
    std::vector<std::string> ids;
    boost::asio::io_context installs; // the bundle's install queue; never run here

    Channels() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-channels-XXXXXX").string();
        root = fs::path(::mkdtemp(pattern.data())) / "tracks";
        fs::create_directories(root);
        const char* tags[] = {"synthwave", "night", "lo fi", "ambient", "drums", "vocal"};
        store::LibraryData doc;
        for (std::size_t i = 0; i < kTracks; ++i) {
            store::TrackRecord t;
            t.id = library_fixture::track_id(i);
            t.created_at =
                quarn_json::Finite::or_zero(1734000000000.0 + static_cast<double>(i) * 60000);
            t.updated_at = t.created_at;
            t.name = "Night drive " + std::to_string(i);
            t.prompt = "dreamy synthwave, warm analog pads, 92 bpm, female vocals, reverb-soaked";
            t.requested_duration_sec = 120;
            t.duration_sec = 120;
            t.file_path = (root / t.id / "audio.wav").string();
            t.format = "wav";
            t.engine_plugin_id = "vx.quarn.engine.acestep";
            t.rating = quarn_json::Finite::or_zero(i % 7 == 0 ? 1.0 : 0.0);
            t.tags = {tags[i % 6], tags[(i / 6) % 6]};
            if (i >= kTracks - kChain + 1) {
                lineage::TrackLineage l;
                l.parent_id = doc.tracks.back().id;
                l.operation = "extend";
                l.request = json::parse(R"({"prompt":"longer","durationSec":60})").value();
                t.lineage = std::move(l);
            }
            fs::create_directories(root / t.id);
            std::ofstream(root / t.id / "audio.wav") << "RIFF";
            ids.push_back(t.id);
            doc.tracks.push_back(std::move(t));
        }
        std::ofstream(root / ids.back() / "audio.wav", std::ios::binary)
            << std::string(10 * 1024 * 1024, '\x11');
        std::ofstream(root / "library.json") << store::serialize_document(doc);

        library =
            service::Library::open(root, std::make_shared<Host>(), std::make_shared<Analysis>(), {},
                                   std::make_shared<log::NoLog>());
        auto deps = quarn_core::wiring::deps::SliceDeps::create(
            root.parent_path(),
            quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
            quarn_core::events::EventBus(), installs.get_executor());
        namespace slots = quarn_core::host::slots;
        deps.track_library =
            std::make_shared<const quarn_core::host::TrackLibrary>(quarn_core::host::TrackLibrary{
                library, slots::make_slot<quarn_core::host::seams::ProcessorHost>(),
                slots::make_slot<quarn_core::host::seams::StemService>(),
                slots::make_slot<quarn_training::service::TrainingService>(),
                slots::make_slot<quarn_core::host::proof::CompatibilityProofs>(),
                slots::make_slot<quarn_core::host::GenerationSide>()});
        if (!quarn_core::wiring::library::register_from(*registry, deps)) std::abort();
        call("library:list", "[]"); // opens and loads the document
    }
    ~Channels() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }

    Value call(const std::string& channel, std::string_view args) {
        quarn_core::registry::CallContext ctx;
        ctx.channel = channel;
        auto parsed = json::parse(args);
        if (!parsed) std::abort();
        quarn_core::registry::Args values(parsed->as_array());
        auto outcome = run(registry->dispatch(std::move(ctx), std::move(values)));
        auto* value = std::get_if<Value>(&outcome);
        if (!value) std::abort();
        return std::move(*value);
    }
};

Channels& shared_channels() {
    static Channels channels;
    return channels;
}

void BM_List(benchmark::State& state) {
    auto& c = shared_channels();
    for (auto _ : state) {
        auto rows = c.call("library:list", "[]");
        if (rows.as_array().size() != kTracks) std::abort();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["tracks"] = kTracks;
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FacadeList(benchmark::State& state) {
    auto& c = shared_channels();
    for (auto _ : state) {
        auto rows = run(c.library->list_tracks());
        if (!rows || rows->size() != kTracks) std::abort();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_FacadeList)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_FilterLikedTag(benchmark::State& state) {
    auto& c = shared_channels();
    std::size_t found = 0;
    for (auto _ : state) {
        auto rows = c.call("library:filter", R"([{"like":"liked","tag":" Lo  FI "}])");
        found = rows.as_array().size();
        if (found == 0) std::abort();
        benchmark::DoNotOptimize(rows);
    }
    state.counters["matching"] = static_cast<double>(found);
}
BENCHMARK(BM_FilterLikedTag)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_LikeToggle(benchmark::State& state) {
    auto& c = shared_channels();
    const std::string id = c.ids[kTracks / 2];
    bool liked = false;
    for (auto _ : state) {
        liked = !liked;
        auto row =
            c.call("library:setLike", "[\"" + id + "\",\"" + (liked ? "liked" : "neutral") + "\"]");
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_LikeToggle)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The first lineage call after the audio changed reads all 10 MB.
void BM_LineageAudioChanged(benchmark::State& state) {
    auto& c = shared_channels();
    const std::string id = c.ids.back();
    const fs::path audio = c.root / id / "audio.wav";
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::last_write_time(audio, fs::last_write_time(audio) + std::chrono::seconds(++n));
        state.ResumeTiming();
        auto view = c.call("library:lineage", "[\"" + id + "\"]");
        if (view.as_object().at("chain").as_array().size() != kChain) std::abort();
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(BM_LineageAudioChanged)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Lineage(benchmark::State& state) {
    auto& c = shared_channels();
    const std::string id = c.ids.back();
    for (auto _ : state) {
        auto view = c.call("library:lineage", "[\"" + id + "\"]");
        if (!view.as_object().contains("sourceSha256")) std::abort();
        benchmark::DoNotOptimize(view);
    }
}
BENCHMARK(BM_Lineage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace
