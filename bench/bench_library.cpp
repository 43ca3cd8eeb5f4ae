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
// BM_WriteSynced is that floor: the document written atomically and synced, nothing else; the edit
// benchmarks also write it between their runs and show its mean as "floor_ms", since how long a
// sync takes here can change from one second to the next.
// scripts/run-bench runs bench/sqlite_library.py after this program as the anchor. The CPU column
// counts every thread of the process (the file work runs on the blocking pool), so on a busy
// machine it shows the cost that the wall time hides.
#include "library_fixture.hpp"

#include "quarn_storage/atomic/blocking.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using namespace library_fixture;

Library& shared_library() {
    static Library lib;
    return lib;
}

// The floor of every edit, measured between an edit's runs so that both meet the same disk: the
// document's bytes as they are now, written atomically with fsync beside it. The milliseconds.
class Floor {
public:
    explicit Floor(const Library& lib) : target_(lib.root.parent_path() / "floor.json") {
        std::ifstream in(lib.root / "library.json", std::ios::binary);
        text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        options_.remove_tmp_on_error = true;
    }
    void write() {
        const auto started = std::chrono::steady_clock::now();
        if (!quarn_storage::atomic::blocking::write_atomic_blocking(target_, text_, options_))
            std::abort();
        total_ +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        ++runs_;
    }
    // The mean, as the benchmark's "floor_ms" counter.
    void report(benchmark::State& state) const {
        if (runs_ > 0) state.counters["floor_ms"] = total_ / static_cast<double>(runs_);
    }

private:
    fs::path target_;
    std::string text_;
    quarn_storage::atomic::AtomicOptions options_;
    double total_ = 0;
    std::size_t runs_ = 0;
};

// Whether this process runs one thread only: a child forked from it then has everything the
// parent has.
bool single_threaded() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8)) == 1;
    return false;
}

// The first open of a process, each run in a child forked from this process before it opened
// anything (the library was made in a child too), so every run is as cold as the program's first
// open: the mean of several such opens, where one open alone would be one sample of a noisy
// machine. The child reports its wall and CPU time (every thread) through a pipe.
void BM_OpenFirst(benchmark::State& state) {
    auto& lib = shared_library();
    if (!single_threaded()) {
        state.SkipWithError("the first open runs in a forked child: run it before any other");
        return;
    }
    double cpu_total = 0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        const pid_t child = ::fork();
        if (child < 0) std::abort();
        if (child == 0) {
            ::close(fds[0]);
            const double cpu_before = usage().cpu_ms;
            const auto started = std::chrono::steady_clock::now();
            lib.open();
            const double times[2] = {
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                usage().cpu_ms - cpu_before};
            const bool sent = ::write(fds[1], times, sizeof times) == sizeof times;
            ::_exit(sent ? 0 : 1); // nothing of the parent's is torn down here
        }
        ::close(fds[1]);
        double times[2] = {0, 0};
        const bool got = ::read(fds[0], times, sizeof times) == sizeof times;
        ::close(fds[0]);
        const int status = wait_child(child);
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
        state.SetIterationTime(times[0]);
        cpu_total += times[1];
    }
    state.counters["cpu_ms"] = cpu_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenFirst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// A later open in the same process: the library before it is let go first, untimed, so only the
// open is measured.
void BM_Open(benchmark::State& state) {
    auto& lib = shared_library();
    for (auto _ : state) {
        state.PauseTiming();
        lib.library.reset();
        state.ResumeTiming();
        lib.open();
    }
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

// Renaming one track as the program does (one record's edit).
void BM_RenameOne(benchmark::State& state) {
    auto& lib = shared_library();
    lib.open();
    const std::string id = lib.track_id(kTracks / 2);
    Floor floor(lib);
    int n = 0;
    for (auto _ : state) {
        if (!run(lib.library->rename_track(id, "Renamed " + std::to_string(++n)))) std::abort();
        state.PauseTiming();
        floor.write();
        state.ResumeTiming();
    }
    floor.report(state);
}
BENCHMARK(BM_RenameOne)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same rename as a change of the whole document (as adding, removing or moving tracks are):
// every record is compared with the saved copy.
void BM_RenameByDocumentChange(benchmark::State& state) {
    auto& lib = shared_library();
    lib.open();
    auto s = run(lib.library->store());
    const std::string id = lib.track_id(kTracks / 2);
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
BENCHMARK(BM_RenameByDocumentChange)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The first edit after each open.
void BM_FirstRenameAfterOpen(benchmark::State& state) {
    auto& lib = shared_library();
    std::optional<Floor> floor;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lib.open();
        const std::string id = lib.track_id(kTracks / 3);
        if (!floor) floor.emplace(lib);
        floor->write();
        state.ResumeTiming();
        if (!run(lib.library->rename_track(id, "First rename " + std::to_string(++n))))
            std::abort();
    }
    if (floor) floor->report(state);
}
BENCHMARK(BM_FirstRenameAfterOpen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->MeasureProcessCPUTime();

// The floor of every edit: the document's bytes written atomically with fsync.
void BM_WriteSynced(benchmark::State& state) {
    Floor floor(shared_library());
    for (auto _ : state)
        floor.write();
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
