// The track library at 10,000 tracks, each with its folder and audio: opening it (start-up
// recovery and loading "library.json"), listing every track as a renderer row, one edit of one
// track (a whole atomic, synced rewrite of the document), and emptying a trash of 1,000 tracks
// (their folders staged and discarded, the records removed in one rewrite).
//
// Set QUARN_BENCH_DUMP=<path> to keep a copy of the document.
//
// Goals: open under 150 ms (the first in the process too), list no slower than SQLite's select
// of every row, one edit (the first after open too) within the time to write and sync the
// document plus 10 ms, emptying a trash of 1,000 within 1.5 times the removal of their folders.
// BM_WriteSynced is that floor: the document written atomically and synced, nothing else.
// scripts/run-bench runs bench/sqlite_library.py after this program as the anchor. The CPU column
// counts every thread of the process (the file work runs on the blocking pool), so on a busy
// machine it shows the cost that the wall time hides.
#include "quarn_library/identity.hpp"
#include "quarn_library/service.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_storage/atomic/blocking.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace quarn_library;

constexpr std::size_t kTracks = 10000;
constexpr std::size_t kTrashed = 1000;

template <class T> T run(boost::asio::awaitable<T> op) {
    std::optional<T> out;
    {
        boost::asio::io_context ctx;
        auto keep = [&out](boost::asio::awaitable<T> o) -> boost::asio::awaitable<void> {
            out.emplace(co_await std::move(o));
        };
        boost::asio::co_spawn(ctx, keep(std::move(op)), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    return std::move(*out);
}

// A host with nothing attached: no trash, no facts, no stems.
class Host final : public service::LibraryHost {
public:
    boost::asio::awaitable<std::expected<void, error::IoError>> trash(fs::path) override {
        co_return std::unexpected(
            error::IoError::of(std::errc::operation_not_supported, "Core has no OS trash"));
    }
    std::optional<quarn_contract::media::WavFacts> parse_wav(std::span<const std::byte>) override {
        return std::nullopt;
    }
    boost::asio::awaitable<void> cancel_track_work(std::string) override { co_return; }
    void track_added(std::string) override {}
    std::optional<quarn_contract::processors::DetectedTrackFacts>
    detected_facts(std::string_view) override {
        return std::nullopt;
    }
    std::map<std::string, quarn_contract::processors::DetectedTrackFacts>
    detected_facts_by_track() override {
        return {};
    }
    std::vector<quarn_contract::processors::ProcessorResultRecord>
    processor_results(std::string_view) override {
        return {};
    }
    std::vector<quarn_contract::processors::ProcessorJobView>
    processor_jobs(std::string_view) override {
        return {};
    }
    boost::asio::awaitable<std::set<std::string>>
    tracks_with_stems(std::vector<std::string>) override {
        co_return std::set<std::string>{};
    }
};

class Analysis final : public service::TrackAnalysis {
public:
    boost::asio::awaitable<Outcome> ensure(store::TrackRecord) override {
        co_return std::unexpected(std::string("none"));
    }
    void schedule(store::TrackRecord, FollowUp) override {}
    boost::asio::awaitable<void> cancel_jobs(std::string) override { co_return; }
    void release(std::string_view) override {}
};

quarn_contract::media::WavFacts facts(std::mt19937_64& rng) {
    quarn_contract::media::WavFacts f;
    f.frames = 48000 * (60 + rng() % 180);
    f.container_bytes = f.frames * 8 + 44;
    f.format_tag = 3;
    f.codec_tag = 3;
    f.codec = quarn_contract::media::WavCodec::IeeeFloat;
    f.sample_rate_hz = 48000;
    f.channels = 2;
    f.bits_per_sample = 32;
    f.block_align_bytes = 8;
    f.byte_rate_bytes_per_sec = 384000;
    f.data_offset = 44;
    f.data_bytes = f.frames * 8;
    f.duration_sec = quarn_json::Finite::or_zero(static_cast<double>(f.frames) / 48000.0);
    return f;
}

// A tracks root of kTracks tracks (folders with a small "audio.wav") and its document; the last
// kTrashed tracks are in the trash.
struct Library {
    fs::path root;
    std::shared_ptr<service::Library> library;

    Library() {
        std::string pattern = (fs::temp_directory_path() / "quarn-bench-library-XXXXXX").string();
        root = fs::path(::mkdtemp(pattern.data())) / "tracks";
        fs::create_directories(root);
        std::mt19937_64 rng(7);
        store::LibraryData doc;
        const auto config = json::parse(
            R"({"bpm":96,"keyscale":"A minor","steps":60,"guidance":7.5,"solver":"euler","timeSignature":"4/4"})");
        for (std::size_t i = 0; i < kTracks; ++i) {
            store::TrackRecord t;
            t.id = identity::make_ulid(
                1734000000000.0 + static_cast<double>(i) * 60000,
                std::vector<unsigned char>{static_cast<unsigned char>(i & 31),
                                           static_cast<unsigned char>((i >> 5) & 31),
                                           static_cast<unsigned char>((i >> 10) & 31), 1, 2, 3, 4,
                                           5, 6, 7, 8, 9, 10, 11, 12, 13});
            t.created_at =
                quarn_json::Finite::or_zero(1734000000000.0 + static_cast<double>(i) * 60000);
            t.updated_at = t.created_at;
            t.name = "Night drive \u2014 " + std::to_string(i);
            t.prompt = "dreamy synthwave, warm analog pads, 92 bpm, female vocals, reverb-soaked";
            t.lyrics = std::string(400, 'l');
            t.requested_duration_sec = 120;
            const auto f = facts(rng);
            t.duration_sec = f.duration_sec.value();
            t.audio = json::from_serialize(f);
            t.file_path = (root / t.id / "audio.wav").string();
            t.format = "wav";
            t.preset = "default";
            t.engine_plugin_id = "vx.quarn.engine.acestep";
            t.engine_plugin_version = "1.4.2";
            t.generation_job_id = "9b2f6c1e-6d1a-4a53-9a5e-0c6f1f3b2d" + std::to_string(i % 100);
            t.seed = static_cast<double>(rng() % 4294967296ull);
            t.config = *config;
            t.rating = quarn_json::Finite(0.0);
            t.tags = {"synthwave", "night"};
            if (i >= kTracks - kTrashed) t.trashed_at = 1735000000000.0;
            t.extra.emplace("truePeakDbtp", -1.25);
            t.extra.emplace("loudnessLufs", -14.5);
            t.extra.emplace("gainDb", 0);
            fs::create_directories(root / t.id);
            std::ofstream(root / t.id / "audio.wav") << "RIFF";
            doc.tracks.push_back(std::move(t));
        }
        const std::string text = store::serialize_document(doc);
        std::ofstream(root / "library.json") << text;
        if (const char* dump = std::getenv("QUARN_BENCH_DUMP")) std::ofstream(dump) << text;
    }
    ~Library() {
        std::error_code ec;
        fs::remove_all(root.parent_path(), ec);
    }

    void open() {
        library =
            service::Library::open(root, std::make_shared<Host>(), std::make_shared<Analysis>(), {},
                                   std::make_shared<log::NoLog>());
        auto s = run(library->store());
        auto loaded = run(s->get("x"));
        if (!loaded) std::abort();
    }
};

Library& shared_library() {
    static Library lib;
    return lib;
}

// The first open in this process (the document read cold from the allocator's point of view).
void BM_OpenFirst(benchmark::State& state) {
    auto& lib = shared_library();
    for (auto _ : state)
        lib.open();
}
BENCHMARK(BM_OpenFirst)->Unit(benchmark::kMillisecond)->Iterations(1)->MeasureProcessCPUTime();

void BM_Open(benchmark::State& state) {
    auto& lib = shared_library();
    for (auto _ : state)
        lib.open();
    state.counters["tracks"] = kTracks;
    state.counters["document_MB"] =
        static_cast<double>(fs::file_size(lib.root / "library.json")) / 1e6;
}
BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_List(benchmark::State& state) {
    auto& lib = shared_library();
    lib.open();
    for (auto _ : state) {
        auto rows = run(lib.library->list_tracks());
        if (!rows || rows->size() != kTracks) std::abort();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_RenameOne(benchmark::State& state) {
    auto& lib = shared_library();
    lib.open();
    auto s = run(lib.library->store());
    auto ids = run(s->ids());
    const std::string id = (*ids)[kTracks / 2];
    int n = 0;
    for (auto _ : state) {
        const std::string name = "Renamed " + std::to_string(++n);
        auto change = [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            auto t = store::must_get(std::span<store::TrackRecord>(doc.tracks), id);
            if (!t) return std::unexpected(t.error());
            (*t)->name = name;
            return store::Change<error::Unit>{};
        };
        if (!run(s->mutate<error::Unit>(change))) std::abort();
    }
}
BENCHMARK(BM_RenameOne)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The first edit after each open.
void BM_FirstRenameAfterOpen(benchmark::State& state) {
    auto& lib = shared_library();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lib.open();
        auto s = run(lib.library->store());
        auto ids = run(s->ids());
        const std::string id = (*ids)[kTracks / 3];
        state.ResumeTiming();
        const std::string name = "First rename " + std::to_string(++n);
        auto change = [&](store::LibraryData& doc) -> error::Result<store::Change<error::Unit>> {
            auto t = store::must_get(std::span<store::TrackRecord>(doc.tracks), id);
            if (!t) return std::unexpected(t.error());
            (*t)->name = name;
            return store::Change<error::Unit>{};
        };
        if (!run(s->mutate<error::Unit>(change))) std::abort();
    }
}
BENCHMARK(BM_FirstRenameAfterOpen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->MeasureProcessCPUTime();

// The floor of every edit: the document's bytes written atomically with fsync.
void BM_WriteSynced(benchmark::State& state) {
    auto& lib = shared_library();
    std::string text;
    {
        std::ifstream in(lib.root / "library.json", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const fs::path target = lib.root.parent_path() / "floor.json";
    quarn_storage::atomic::AtomicOptions options;
    options.fsync = true;
    options.remove_tmp_on_error = true;
    for (auto _ : state) {
        if (!quarn_storage::atomic::blocking::write_atomic_blocking(target, text, options))
            std::abort();
    }
}
BENCHMARK(BM_WriteSynced)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_EmptyTrash(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto lib = std::make_unique<Library>();
        lib->open();
        auto confirm = run(lib->library->empty_trash_confirm());
        if (!confirm || confirm->count != kTrashed) std::abort();
        state.ResumeTiming();
        auto outcome = run(lib->library->empty_trash(confirm->token));
        if (!outcome || outcome->removed != kTrashed || outcome->failed != 0) std::abort();
        state.PauseTiming();
        lib.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EmptyTrash)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// The floor of emptying the trash: the 1,000 track folders removed one by one, nothing else.
void BM_RemoveFolders(benchmark::State& state) {
    std::string pattern = (fs::temp_directory_path() / "quarn-bench-folders-XXXXXX").string();
    const fs::path root(::mkdtemp(pattern.data()));
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < kTrashed; ++i) {
            fs::create_directories(root / std::to_string(i));
            std::ofstream(root / std::to_string(i) / "audio.wav") << "RIFF";
        }
        state.ResumeTiming();
        for (std::size_t i = 0; i < kTrashed; ++i)
            fs::remove_all(root / std::to_string(i));
    }
    fs::remove_all(root);
}
BENCHMARK(BM_RemoveFolders)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
