// A stem job's work after the separator has written its four stems of a four-minute stereo song
// (44.1 kHz, 16-bit, as separators write them, with the job's watch that starts each one's
// write-back as it is closed): the promotion (the staged files checked, the four
// stems measured by the Core's measurer with the source hashed again beside them, each stem hashed
// and synced, the record written and the set published), beside hashing the same five files with
// the program's hash, in the same rounds. Goal: at most 1.2 times the hashing. Between the two,
// not a contender for the goal: the device's own time to take the four stems, fresh copies synced
// one after another, which bounds the job from below however fast its other work is (the set is
// published only once its stems are on the device). After the rounds, the CPU time of the job
// (over all its threads) beside the hashing's: what the job's own work costs, whatever share of
// the cores the rest of the machine left it.
//
// Each round stages fresh copies of the stems (not timed); with QUARN_BENCH_FLUSHED=1 they are
// on the device before the round, as after a separation long enough for the kernel to have
// written them back.
//
// Then whole stem jobs through the job runner, over a separator in this process that writes the
// same stems after a while of separating (a while that differs from round to round, so that its
// end falls anywhere between two of the job's polls) and says it is done once the last is
// closed: each round prints how long after that the job asked for the state and was told, and
// how long after it the job's "verifying" reached the page: the event the job runner publishes
// (`stems::job_events`, as the Core's stems do), through the Core's server and its event stream
// (/v1/events on 127.0.0.1) to a WebSocket subscriber. Goal: the page's event within 50 ms of
// the separator's last stem closed.
#include "quarn_core/host/stems.hpp"
#include "quarn_core/server.hpp"
#include "quarn_core_test/ws_client.hpp"

#include "machine.hpp"
#include "quarn_test/wav.hpp"
#include "rounds.hpp"
#include "run_to_end.hpp"

#include "quarn_async/run_sync.hpp"
#include "quarn_desktop_lib/allocator.hpp"
#include "quarn_stems/host.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quarn_contract::sdk_types::StemRole;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 240;

using bench_async::run;

// Four stems of a 120 BPM song in A minor: kick and hat, a bass line, a sung line with
// harmonics, and held chords; the source is their sum.
struct Stems {
    std::vector<std::vector<std::int16_t>> stems; // interleaved stereo, in the order of kRoles
    std::vector<std::int16_t> mix;
};

const StemRole kRoles[] = {StemRole::Drums, StemRole::Bass, StemRole::Vocals, StemRole::Other};
const char* const kNames[] = {"drums.wav", "bass.wav", "vocals.wav", "other.wav"};

Stems make_stems() {
    const std::size_t frames = static_cast<std::size_t>(kSeconds * kRate);
    Stems s;
    s.stems.assign(4, std::vector<std::int16_t>(frames * 2));
    auto pcm = [](double v) {
        return static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const double beat = 0.5;
    const double roots[] = {110.0, 87.31, 130.81, 98.0}; // A, F, C, G
    const double sung[] = {440.0, 523.25, 493.88, 392.0, 440.0, 329.63, 349.23, 392.0};
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double in_beat = std::fmod(t, beat);
        const std::size_t bar = static_cast<std::size_t>(t / (4 * beat)) % 4;
        const double kick = std::exp(-in_beat * 30) * std::sin(2 * std::numbers::pi * 55 * t);
        const double hat =
            std::fmod(t + beat / 2, beat) < 0.02 ? 0.2 * noise(rng) : 0.0; // off-beat hats
        const double bass = 0.5 * std::sin(2 * std::numbers::pi * roots[bar] / 2 * t);
        const double note = sung[static_cast<std::size_t>(t / beat) % 8];
        double voice = 0;
        for (int h = 1; h <= 4; ++h)
            voice += 0.25 / h * std::sin(2 * std::numbers::pi * note * h * t);
        double chord = 0;
        for (double ratio : {1.0, 1.189, 1.498})
            chord += 0.12 * std::sin(2 * std::numbers::pi * roots[bar] * 2 * ratio * t);
        const double values[] = {0.8 * kick + hat, bass, voice, chord};
        for (std::size_t r = 0; r < 4; ++r) {
            s.stems[r][2 * i] = pcm(values[r]);
            s.stems[r][2 * i + 1] = pcm(values[r] * 0.9);
        }
    }
    s.mix.resize(frames * 2);
    for (std::size_t k = 0; k < s.mix.size(); ++k)
        s.mix[k] = static_cast<std::int16_t>(
            (s.stems[0][k] + s.stems[1][k] + s.stems[2][k] + s.stems[3][k]) / 4);
    return s;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

bool write(const fs::path& file, const std::vector<std::int16_t>& interleaved) {
    const auto bytes = quarn_test::wav::byte_vector(quarn_test::wav::file(
        {quarn_test::wav::kPcm, 2, kRate, 16}, quarn_test::wav::samples(interleaved)));
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool flush(const fs::path& file) {
    quarn_storage::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

namespace stems = quarn_stems;
using stems::error::StemResult;

// A separator in this process: a job's stems are copied into its staging folder on a thread of
// its own after `work` of separating, and the state says done from the moment the last is
// closed. Notes when that was and when the job was first told.
class QuickSeparator final : public quarn_stems::client::StemSidecarClient {
public:
    explicit QuickSeparator(fs::path stems) : stems_(std::move(stems)) {}

    void next_work(std::chrono::milliseconds work) {
        std::lock_guard lock(mutex_);
        work_ = work;
        done_.reset();
        seen_.reset();
    }
    // Milliseconds from the separator's end to the job's first state that said so.
    std::optional<double> wait_ms() const {
        std::lock_guard lock(mutex_);
        if (!done_ || !seen_) return std::nullopt;
        return std::chrono::duration<double, std::milli>(*seen_ - *done_).count();
    }
    // Milliseconds from the separator's end to `then`.
    std::optional<double> ms_until(std::chrono::steady_clock::time_point then) const {
        std::lock_guard lock(mutex_);
        if (!done_) return std::nullopt;
        return std::chrono::duration<double, std::milli>(then - *done_).count();
    }

    boost::asio::awaitable<StemResult<stems::client::StemHealthV2>> health() override {
        co_return stems::client::StemHealthV2{"htdemucs",
                                              {"drums", "bass", "vocals", "other"},
                                              {quarn_contract::sdk_types::StemBackend::Cpu}};
    }
    boost::asio::awaitable<StemResult<void>>
    start(stems::client::StemSplitRequestV2 request) override {
        std::chrono::milliseconds work;
        {
            std::lock_guard lock(mutex_);
            work = work_;
        }
        std::thread([this, staging = fs::path(request.staging_dir), work] {
            std::this_thread::sleep_for(work);
            for (const char* name : kNames) {
                std::error_code ec;
                fs::copy_file(stems_ / name, staging / name, ec);
            }
            std::lock_guard lock(mutex_);
            done_ = std::chrono::steady_clock::now();
        }).detach();
        co_return StemResult<void>{};
    }
    boost::asio::awaitable<StemResult<stems::client::StemJobStateV2>> state(std::string) override {
        stems::client::StemJobStateV2 state;
        {
            std::lock_guard lock(mutex_);
            if (done_ && !seen_) seen_ = std::chrono::steady_clock::now();
            if (!done_) {
                state.phase = quarn_processor_api::transform::StemJobPhase::Running;
                state.progress = 0.5;
                state.stage = "separating";
                co_return state;
            }
        }
        state.phase = quarn_processor_api::transform::StemJobPhase::Done;
        state.backend = "cpu";
        for (std::size_t r = 0; r < 4; ++r)
            state.outputs.push_back({kRoles[r], kNames[r], -6, -20});
        state.metrics = {kRate, kSeconds * kRate, kSeconds, -40, 60000};
        co_return state;
    }
    boost::asio::awaitable<StemResult<void>> cancel(std::string) override {
        co_return StemResult<void>{};
    }

private:
    fs::path stems_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds work_{0};                         // guarded by mutex_
    std::optional<std::chrono::steady_clock::time_point> done_; // guarded by mutex_
    std::optional<std::chrono::steady_clock::time_point> seen_; // guarded by mutex_
};

class OneProvider final : public quarn_stems::host::StemProviders {
public:
    explicit OneProvider(std::shared_ptr<QuickSeparator> separator)
        : separator_(std::move(separator)) {}
    std::optional<quarn_stems::promote::PromoteProvider> provider(std::string_view) override {
        return quarn_stems::promote::PromoteProvider{"vx.quarn.stems.demucs", "Demucs", "1.0.0",
                                                     "htdemucs"};
    }
    std::optional<quarn_stems::promote::PromoteProvider>
    default_provider(std::optional<std::string_view> preferred) override {
        return provider(preferred.value_or(""));
    }
    std::shared_ptr<quarn_stems::client::StemSidecarClient> client(std::string_view) override {
        return separator_;
    }

private:
    std::shared_ptr<QuickSeparator> separator_;
};

class OneTrack final : public quarn_stems::host::StemTrackSource {
public:
    explicit OneTrack(fs::path audio) : audio_(std::move(audio)) {}
    boost::asio::awaitable<StemResult<std::optional<quarn_stems::host::StemTrackInput>>>
    input(std::string) override {
        co_return quarn_stems::host::StemTrackInput{audio_.string(), audio_.parent_path(), kSeconds,
                                                    kRate};
    }

private:
    fs::path audio_;
};

class AlwaysIdle final : public quarn_stems::host::IdleGate {
public:
    boost::asio::awaitable<StemResult<bool>> may_run() override { co_return true; }
};

// Whole stem jobs of the track through the job runner: in each round the wait from the
// separator's end to the job's first look at it. False when a job did not end with its set.
bool separator_end(const fs::path& dir, const std::string& track_id, const fs::path& source,
                   const fs::path& kept,
                   std::shared_ptr<quarn_stems::measure::StemMeasurer> measurer) {
    boost::asio::io_context loop;
    auto keep_running = boost::asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });
    auto separator = std::make_shared<QuickSeparator>(kept);
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> ended; // guarded by mutex: the job's set promoted, or the job failed
    quarn_stems::host::StemHostDeps deps;
    deps.store = std::make_shared<quarn_stems::store::StemStore>(dir / "stem-jobs.json");
    deps.providers = std::make_shared<OneProvider>(separator);
    deps.tracks = std::make_shared<OneTrack>(source);
    deps.gate = std::make_shared<AlwaysIdle>();
    deps.measurer = std::move(measurer);
    deps.hasher = std::make_shared<quarn_stems::host::Sha256SourceHasher>();
    deps.clock = std::make_shared<quarn_stems::host::SystemClock>();
    deps.ids = quarn_stems::host::random_job_id;
    auto end_with = [&](bool set) {
        {
            std::lock_guard lock(mutex);
            ended = set;
        }
        changed.notify_all();
    };
    deps.promoted = [&](const quarn_stems::promote::StemSetRecordV1&) { end_with(true); };
    deps.failed = [&](const quarn_stems::store::StemJob& job) {
        std::fprintf(stderr, "stem job failed: %s\n", job.error.value_or("").c_str());
        end_with(false);
    };
    deps.executor = loop.get_executor();
    // The job's changes published as the Core's stems publish them, and the page's end of the
    // Core's event stream: the first "verifying" of each round.
    quarn_core::events::EventBus bus;
    std::optional<std::chrono::steady_clock::time_point> published; // guarded by mutex
    deps.on_change = [&mutex, &published, publish = quarn_core::host::stems::job_events(bus)](
                         const quarn_stems::store::StemJob& job) {
        if (job.stage == "verifying") {
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            if (!published) published = now;
        }
        publish(job);
    };
    auto served = quarn_async::run_sync(loop.get_executor(), [&] {
        return quarn_core::server::serve_with_media(quarn_core::server::CoreConfig{},
                                                    quarn_core::registry::Registry::create(), bus);
    });
    if (!served) {
        std::fprintf(stderr, "the Core's server did not start: %s\n",
                     served.error().display().c_str());
        keep_running.reset();
        runner.join();
        return false;
    }
    quarn_core::test::WsClient page(
        served->addr().port(),
        quarn_core::test::WsClient::Headers{{"authorization", "Bearer " + served->token()}});
    if (!page.ok()) {
        std::fprintf(stderr, "the event stream refused the page\n");
        return false;
    }
    std::optional<std::chrono::steady_clock::time_point> shown; // guarded by mutex
    std::thread reader([&] {
        while (auto frame = page.read()) {
            if (frame->find(R"("channel":"stems:job")") == std::string::npos ||
                frame->find(R"("stage":"verifying")") == std::string::npos)
                continue;
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex);
            if (!shown) shown = now;
        }
    });
    while (bus.receiver_count() < 1)
        std::this_thread::yield();
    auto host = quarn_stems::host::StemHost::create(std::move(deps));
    quarn_async::run_sync(loop.get_executor(), [&] { return host->initialize(); });

    int round = 0;
    auto job = [&](std::optional<double>& ms) {
        // From 150 ms to a little over a second of separating, a different share of the poll's
        // interval each round.
        separator->next_work(std::chrono::milliseconds(150 + (round++ * 293) % 900));
        {
            std::lock_guard lock(mutex);
            ended.reset();
            shown.reset();
            published.reset();
        }
        auto split = quarn_async::run_sync(loop.get_executor(),
                                           [&] { return host->split(track_id, std::nullopt); });
        if (!split) {
            std::fprintf(stderr, "split refused: %s\n", split.error().display().c_str());
            return false;
        }
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return ended.has_value(); });
        const bool set = *ended;
        lock.unlock();
        run(quarn_stems::promote::remove_stem_set(source.parent_path(), split->id));
        ms = separator->wait_ms();
        return set && ms.has_value();
    };
    // The same job's "verifying" as it was published and as it reached the page: both come
    // before the promotion, which the job's end waited for.
    auto after_end = [&](std::optional<std::chrono::steady_clock::time_point>& when) {
        return [&](std::optional<double>& ms) {
            std::optional<std::chrono::steady_clock::time_point> at;
            {
                std::lock_guard lock(mutex);
                at = when;
            }
            if (at) ms = separator->ms_until(*at);
            return ms.has_value();
        };
    };
    const auto medians =
        rounds::compare("the separator's end seen by its stem job and shown by the page (ms "
                        "after its last stem closed)",
                        {{"job told", job},
                         {"published", after_end(published)},
                         {"page's event", after_end(shown)}});
    if (medians) {
        char beside[160];
        std::snprintf(beside, sizeof beside, "the job told %.2f ms and published %.2f ms after it",
                      (*medians)[0], (*medians)[1]);
        goal::line("the page's event after the separator's last stem closed (ms)", (*medians)[2],
                   goal::Bound::AtMost, 50, beside,
                   "the separator's end shown at once, through the Core's event stream");
    }
    host.reset();
    auto running = std::make_shared<quarn_core::server::RunningCore>(std::move(*served));
    (void)quarn_async::run_sync(loop.get_executor(), [running] { return running->shutdown(); });
    reader.join();
    keep_running.reset();
    runner.join();
    return medians.has_value();
}

} // namespace

int main(int argc, char** argv) {
    quarn_desktop_lib::allocator::configure(); // as the program does
    machine::print_head();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const bool flushed = [] {
        const char* v = std::getenv("QUARN_BENCH_FLUSHED");
        return v && std::string(v) == "1";
    }();
    std::string pattern = (fs::temp_directory_path() / "quarn-bench-stems-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const std::string track_id = "01hf7yat00aaaaaaaaaaaaaaaa";
    const fs::path track = dir / "tracks" / track_id;
    fs::create_directories(track);
    const fs::path kept = dir / "stems";
    fs::create_directories(kept);
    {
        const auto s = make_stems();
        if (!write(track / "audio.wav", s.mix)) return 1;
        for (std::size_t r = 0; r < 4; ++r)
            if (!write(kept / kNames[r], s.stems[r])) return 1;
    }
    const fs::path source = track / "audio.wav";
    std::printf("source: %ju bytes, four stems of the same size%s\n",
                static_cast<std::uintmax_t>(fs::file_size(source)),
                flushed ? " (on the device before each round)" : "");

    auto hasher = std::make_shared<quarn_stems::host::Sha256SourceHasher>();
    const auto source_sha = run(hasher->hash(source.string()));
    if (!source_sha) return 1;
    auto measurer = std::make_shared<quarn_core::host::stem_measure::WorkerMeasurer>();
    // The separation's watch on the staging folder runs where the job runner's would, on a loop
    // of its own beside the program's thread.
    boost::asio::io_context watching;
    auto keep_watching = boost::asio::make_work_guard(watching);
    std::thread watcher([&watching] { watching.run(); });

    // The job's own CPU time (all its threads'), which the machine's other load moves much less
    // than its wall time: the job shares its work over the pools' threads, the hashing runs on
    // one, so on a busy machine the job's wall time is the first to stretch.
    std::vector<double> job_cpu;
    auto job = [&](std::optional<double>& ms) {
        const std::string job_id = quarn_stems::host::random_job_id();
        auto staging = run(quarn_stems::promote::create_staging(track, job_id));
        if (!staging) return false;
        std::vector<quarn_stems::promote::StemOutputV2> outputs;
        {
            // The stems written as a separator writes them, with the job's watch on the folder.
            auto writeback =
                quarn_stems::promote::StagedWriteback::watch(watching.get_executor(), *staging);
            if (!writeback) return false;
            for (std::size_t r = 0; r < 4; ++r) {
                std::error_code ec;
                fs::copy_file(kept / kNames[r], *staging / kNames[r], ec);
                if (ec || (flushed && !flush(*staging / kNames[r]))) return false;
                outputs.push_back({kRoles[r], kNames[r], -6, -20});
            }
        }
        quarn_stems::promote::PromoteArgs args;
        args.track_folder = track;
        args.track_id = track_id;
        args.job_id = job_id;
        args.source_sha256 = *source_sha;
        args.outputs = outputs;
        args.metrics = {kRate, kSeconds * kRate, kSeconds, -40, 60000};
        args.provider = {"vx.quarn.stems.demucs", "Demucs", "1.0.0", "htdemucs"};
        args.backend = "cpu";
        args.measurer = measurer;
        args.track_duration_sec = kSeconds;
        args.track_sample_rate_hz = kRate;
        args.created_at = 1;
        args.verify_source =
            quarn_stems::host::unchanged_source(hasher, source.string(), *source_sha);
        const double cpu_before = rounds::cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        auto record = run(quarn_stems::promote::promote_stem_set(std::move(args)));
        ms = since(start);
        job_cpu.push_back(rounds::cpu_ms() - cpu_before);
        if (!record) {
            std::fprintf(stderr, "promotion failed: %s\n", record.error().display().c_str());
            return false;
        }
        run(quarn_stems::promote::remove_stem_set(track, job_id));
        return true;
    };
    // Staged as the job's stems are (not timed), then synced.
    const fs::path floor_dir = dir / "floor";
    auto sync_floor = [&](std::optional<double>& ms) {
        std::error_code ec;
        fs::remove_all(floor_dir, ec);
        fs::create_directories(floor_dir, ec);
        if (ec) return false;
        for (const char* name : kNames) {
            fs::copy_file(kept / name, floor_dir / name, ec);
            if (ec) return false;
        }
        const auto start = std::chrono::steady_clock::now();
        for (const char* name : kNames)
            if (!flush(floor_dir / name)) return false;
        ms = since(start);
        return true;
    };
    std::vector<double> hash_cpu;
    auto hash_five = [&](std::optional<double>&) {
        const double cpu_before = rounds::cpu_ms();
        std::vector<fs::path> files{source};
        for (const char* name : kNames)
            files.push_back(kept / name);
        for (const auto& f : files) {
            quarn_storage::UniqueFd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd || !quarn_storage::hash::sha256_fd_blocking(fd.get())) return false;
        }
        hash_cpu.push_back(rounds::cpu_ms() - cpu_before);
        return true;
    };
    const auto medians = rounds::compare(
        "a stem job after the separator, four stems of a four-minute song",
        {{"stem job", job}, {"sync floor", sync_floor}, {"sha256 x5", hash_five}}, 1.2,
        "the source hashed again and the promotion beside hashing the five files");
    if (medians)
        std::printf("cpu: stem job %.2f ms beside sha256 x5 %.2f ms (medians): %.3f\n",
                    rounds::median(job_cpu), rounds::median(hash_cpu),
                    rounds::median(job_cpu) / rounds::median(hash_cpu));
    keep_watching.reset();
    watcher.join();
    const bool seen = separator_end(dir, track_id, source, kept, measurer);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return medians && seen ? 0 : 1;
}
