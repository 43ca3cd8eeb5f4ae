// What durability costs: a queue admission and a library edit, each of which has its document
// synced (the file, the rename, the folder) before it returns, beside the floor of one synced
// atomic write of a small document, and the same write without a sync.
//
// Everything is written on one disk: fresh folders under QUARN_BENCH_DIR (the library's under the
// system's temporary folder, TMPDIR; keep both on one file system). Wall time (the file work runs
// on the blocking pool). A sync's time changes from one second to the next on a shared disk, so
// the admission and the edit also write the floor between their runs, outside the timing, and
// show its mean as "floor_ms": the two figures side by side met the same disk.
#include "library_fixture.hpp"

#include "quarn_queue/comparison.hpp"
#include "quarn_queue/scheduler.hpp"
#include "quarn_queue/store.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_test/queue_rules.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace gq = quarn_contract::generation_queue;
using quarn_json::Value;

// A fresh folder for one benchmark, removed with it.
class Folder {
public:
    Folder() {
        const char* base = std::getenv("QUARN_BENCH_DIR");
        const fs::path parent = base && *base ? fs::path(base) : fs::temp_directory_path();
        std::string pattern = (parent / "quarn-bench-sync-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        path_ = pattern;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One executor on its own thread for the queue, which keeps work on it between calls.
class Runtime {
public:
    Runtime() : guard_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        guard_.reset();
        thread_.join();
    }
    template <class T> T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(ctx_, std::move(op), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context ctx_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A small document: a few hundred bytes, the size of a settings file or a short queue.
const std::string& small_document() {
    static const std::string text = [] {
        std::string t = "{\n \"version\": 2,\n \"paused\": false,\n \"entries\": [";
        for (int i = 0; i < 3; ++i)
            t += std::string(i ? "," : "") + "{\"id\":\"0b7e5c2a-1111-4222-8333-44445555666" +
                 std::to_string(i) + "\",\"status\":\"done\"}";
        return t + "]\n}";
    }();
    return text;
}

bool write_small(const fs::path& target, bool sync) {
    namespace atomic = quarn_storage::atomic;
    const auto options = sync ? atomic::AtomicOptions::from(atomic::TmpName::Unique)
                              : atomic::AtomicOptions::rebuildable_cache(atomic::TmpName::Unique);
    return bool(
        quarn_storage::atomic::blocking::write_atomic_blocking(target, small_document(), options));
}

void atomic_write(benchmark::State& state, bool sync) {
    Folder folder;
    const fs::path target = folder.path() / "doc.json";
    for (auto _ : state)
        if (!write_small(target, sync)) std::abort();
    state.counters["bytes"] = static_cast<double>(small_document().size());
}

// The floor written between another benchmark's runs, timed apart; its mean in milliseconds.
class Floor {
public:
    explicit Floor(const fs::path& folder) : target_(folder / "floor.json") {}
    void write(benchmark::State& state) {
        state.PauseTiming();
        const auto started = std::chrono::steady_clock::now();
        if (!write_small(target_, true)) std::abort();
        total_ms_ +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        ++runs_;
        state.ResumeTiming();
    }
    void report(benchmark::State& state) const {
        if (runs_ > 0) state.counters["floor_ms"] = total_ms_ / static_cast<double>(runs_);
    }

private:
    fs::path target_;
    double total_ms_ = 0;
    std::size_t runs_ = 0;
};

// The floor: one atomic write of a small document with fsync (file, rename, folder).
void BM_SyncedWriteFloor(benchmark::State& state) {
    atomic_write(state, true);
}
BENCHMARK(BM_SyncedWriteFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same write without a sync: what the sync adds is the difference.
void BM_UnsyncedWrite(benchmark::State& state) {
    atomic_write(state, false);
}
BENCHMARK(BM_UnsyncedWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Admission rules that take any object (quarn_test::OpenQueueRules), and an engine that is never
// asked to start a take: the queue is paused, so an admission is the admission and its save.
class IdleEngine final : public quarn_queue::types::QueueEngine {
public:
    std::expected<std::string, quarn_engine_api::provider::EngineProviderError>
    start(gq::QueueRequest, std::optional<std::string>, std::optional<gq::QueueTarget>) override {
        return std::unexpected(quarn_engine_api::provider::EngineProviderError::msg("no engine"));
    }
    std::optional<quarn_contract::engine::JobState> state(std::string_view) override {
        return std::nullopt;
    }
    boost::asio::awaitable<std::expected<std::optional<quarn_contract::engine::JobState>,
                                         quarn_engine_api::provider::EngineProviderError>>
    settled(std::string) override {
        co_return std::optional<quarn_contract::engine::JobState>{};
    }
    boost::asio::awaitable<std::expected<void, quarn_engine_api::provider::EngineProviderError>>
    cancel(std::string) override {
        co_return std::expected<void, quarn_engine_api::provider::EngineProviderError>{};
    }
};

Value take_request(int n) {
    quarn_json::Object r;
    r["prompt"] = "warm analogue synth pads over a slow hip-hop beat, take " + std::to_string(n);
    r["durationSec"] = 120;
    r["seed"] = 1234567 + n;
    r["preset"] = "turbo-validated";
    return Value(std::move(r));
}

// A paused queue over "generation-queue.json" in the folder, made anew when it is near full.
class Queue {
public:
    Queue(Runtime& rt, const fs::path& folder) : rt_(rt), file_(folder / "generation-queue.json") {}
    ~Queue() { close(); }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    void fresh() {
        close();
        std::error_code ec;
        fs::remove(file_, ec);
        auto store = std::make_shared<quarn_queue::store::FileQueueStore>(
            file_, std::make_shared<quarn_test::OpenQueueRules>(true),
            quarn_queue::types::system_clock);
        scheduler_.emplace(store, std::make_shared<IdleEngine>());
        if (!rt_.run(scheduler_->init()) || !rt_.run(scheduler_->pause())) std::abort();
        admitted_ = 0;
    }
    bool full() const { return admitted_ + 1 >= quarn_queue::comparison::kPendingCap; }
    void admit(int n) {
        gq::QueueInsert insert;
        insert.request = take_request(n);
        if (!rt_.run(scheduler_->enqueue(std::move(insert)))) std::abort();
        ++admitted_;
    }
    std::uintmax_t bytes() const { return fs::file_size(file_); }

private:
    void close() {
        if (scheduler_) (void)rt_.run(scheduler_->shutdown());
        scheduler_.reset();
    }
    Runtime& rt_;
    fs::path file_;
    std::optional<quarn_queue::scheduler::GenerationQueueScheduler> scheduler_;
    std::size_t admitted_ = 0;
};

// One take admitted to the queue: checked, added, the document saved and synced, the reply.
// The queue holds 0 to 30 waiting takes; it is emptied outside the timing.
void BM_QueueAdmission(benchmark::State& state) {
    Folder folder;
    Runtime rt;
    Queue queue(rt, folder.path());
    queue.fresh();
    Floor floor(folder.path());
    int n = 0;
    std::uintmax_t bytes = 0;
    for (auto _ : state) {
        if (queue.full()) {
            state.PauseTiming();
            bytes = std::max(bytes, queue.bytes());
            queue.fresh();
            state.ResumeTiming();
        }
        queue.admit(++n);
        floor.write(state);
    }
    floor.report(state);
    state.counters["max_doc_bytes"] = static_cast<double>(std::max(bytes, queue.bytes()));
}
BENCHMARK(BM_QueueAdmission)->Unit(benchmark::kMillisecond)->UseRealTime();

// One library edit, a rename as the program does it (the document rewritten and synced), in a
// library of state.range(0) takes.
void BM_LibraryRename(benchmark::State& state) {
    const auto tracks = static_cast<std::size_t>(state.range(0));
    library_fixture::Library lib(tracks, tracks / 10);
    lib.open();
    const std::string id = lib.track_id(tracks / 2);
    Floor floor(lib.root.parent_path());
    int n = 0;
    for (auto _ : state) {
        if (!library_fixture::run(lib.library->rename_track(id, "Renamed " + std::to_string(++n))))
            std::abort();
        floor.write(state);
    }
    floor.report(state);
    state.counters["doc_bytes"] = static_cast<double>(fs::file_size(lib.root / "library.json"));
}
BENCHMARK(BM_LibraryRename)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
