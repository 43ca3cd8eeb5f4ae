// The waveform analysis supervisor over real audio files and documents on disk, with the media
// library's analyser behind a gate the tests open and close.
#include "support.hpp"

#include "quarn_library/analysis/supervisor.hpp"
#include "quarn_storage/atomic.hpp"

#include "quarn_media/analysis.hpp"
#include "quarn_media/wav.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace analysis_supervisor_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace std::chrono_literals;
namespace sv = quarn_library::analysis::supervisor;

// The media analyser, counting its calls; while closed, calls wait until the gate opens.
struct GatedAnalyzer {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::atomic<int> calls{0};
    std::atomic<int> waiting{0};
    // Changes the result (to make a result that fails its own read-back).
    std::function<void(quarn_contract::media::AudioAnalysis&)> tamper;

    sv::Analyzer analyzer() {
        return [this](std::span<const std::byte> bytes)
                   -> std::expected<quarn_contract::media::AudioAnalysis, std::string> {
            ++calls;
            {
                std::unique_lock lock(mutex);
                ++waiting;
                cv.wait(lock, [this] { return open; });
                --waiting;
            }
            auto r = quarn_media::analysis::analyze_wav(bytes, 4096);
            if (!r) return std::unexpected(std::string(r.error().code()));
            if (tamper) tamper(*r);
            return *r;
        };
    }
    void set_open(bool value) {
        {
            std::lock_guard lock(mutex);
            open = value;
        }
        cv.notify_all();
    }
};

struct SupervisorFixture {
    TempDir dir;
    GatedAnalyzer gate;
    boost::asio::io_context ctx;
    std::shared_ptr<sv::TrackAnalysis> analysis;

    explicit SupervisorFixture(std::chrono::steady_clock::duration timeout = 30s) {
        analysis = sv::TrackAnalysis::with_timeout(gate.analyzer(), timeout, ctx.get_executor());
    }
    ~SupervisorFixture() { gate.set_open(true); }

    store::TrackRecord track(const std::string& id, std::uint32_t frames = 4800,
                             std::int16_t sample = 3000) {
        const std::string wav = wav_bytes(frames, 48000, 2, sample);
        write_file(dir / id / "audio.wav", wav);
        store::TrackRecord t;
        t.id = id;
        t.file_path = (dir / id / "audio.wav").string();
        t.format = "wav";
        t.audio = json::from_serialize(*quarn_media::wav::try_parse_wav(bytes_of(wav)));
        return t;
    }
    fs::path doc(const std::string& id) const { return dir / id / "analysis.v1.json"; }

    // Runs the body on the supervisor's context until it and every job have ended.
    template <class F> void run(F body) {
        std::exception_ptr error;
        boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { error = e; });
        ctx.run();
        ctx.restart();
        quarn_async::wait_blocking_idle();
        if (error) std::rethrow_exception(error);
    }
    sv::JobResult analyse(const store::TrackRecord& t) {
        sv::JobResult out = std::unexpected(sv::TrackAnalysisError{});
        run([&]() -> boost::asio::awaitable<void> { out = co_await analysis->analyse(t); });
        return out;
    }
};

// Waits (on the context) until `ready` holds, checking every few milliseconds.
boost::asio::awaitable<void> until(std::function<bool()> ready) {
    auto ex = co_await boost::asio::this_coro::executor;
    while (!ready()) {
        boost::asio::steady_timer t(ex, 2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

// Spawned callers: a coroutine function (not a lambda) so that what it uses lives in its frame.
boost::asio::awaitable<void> analyse_into(std::shared_ptr<sv::TrackAnalysis> analysis,
                                          store::TrackRecord track,
                                          std::optional<sv::JobResult>* out) {
    auto result = co_await analysis->analyse(std::move(track));
    out->emplace(std::move(result));
}

void set_mtime(const fs::path& path, long seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(AnalysisSupervisor, ConcurrentCallersShareOneJobAndTheDocumentServesLaterOnes) {
    SupervisorFixture f;
    auto t = f.track("a");
    f.gate.set_open(false);
    std::optional<sv::JobResult> first, second;
    f.run([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, analyse_into(f.analysis, t, &first), boost::asio::detached);
        boost::asio::co_spawn(ex, analyse_into(f.analysis, t, &second), boost::asio::detached);
        co_await until([&] { return f.gate.waiting.load() == 1; });
        EXPECT_EQ(f.analysis->jobs_started(), 1u);
        f.gate.set_open(true);
    });
    ASSERT_TRUE(*first) << first->error().code;
    ASSERT_TRUE(*second);
    EXPECT_EQ(**first, **second);
    EXPECT_EQ(f.gate.calls.load(), 1);
    EXPECT_EQ(f.analysis->jobs_started(), 1u);
    const std::string stored = read_file(f.doc("a"));
    EXPECT_EQ(stored.back(), '\n');
    EXPECT_FALSE(fs::exists(f.doc("a").string() + ".tmp"));

    auto third = f.analyse(t);
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, **first);
    EXPECT_EQ(f.gate.calls.load(), 1); // served from the document
    EXPECT_EQ(f.analysis->jobs_started(), 2u);
}

// The document is a cache replaced unsynced: what a write of it that died left beside it goes
// when the process first reads it, and what is of no write of its own stays.
TEST(AnalysisSupervisor, TheFirstReadOfADocumentSweepsWhatAWriteThatDiedLeft) {
    SupervisorFixture f;
    auto t = f.track("a");
    expect_first_read_sweeps(f.doc("a"), [&] { return bool(f.analyse(t)); });
}

TEST(AnalysisSupervisor, FormatsAndMissingFiles) {
    SupervisorFixture f;
    auto upper = f.track("u");
    upper.format = "WAV";
    EXPECT_TRUE(f.analyse(upper));
    auto flac = f.track("f");
    flac.format = "flac";
    auto refused = f.analyse(flac);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (sv::TrackAnalysisError{"unsupported_format",
                                      "track format does not support waveform analysis"}));
    auto gone = f.track("g");
    fs::remove(gone.file_path);
    auto missing = f.analyse(gone);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              (sv::TrackAnalysisError{"analysis_failed", "track analysis unavailable"}));
}

TEST(AnalysisSupervisor, StaleDamagedOrNonTextDocumentsAreRecomputed) {
    SupervisorFixture f;
    auto t = f.track("a");
    ASSERT_TRUE(f.analyse(t));
    ASSERT_EQ(f.gate.calls.load(), 1);
    const std::string good = read_file(f.doc("a"));

    // Touching the audio makes the document stale.
    set_mtime(t.file_path, 1600000000);
    ASSERT_TRUE(f.analyse(t));
    EXPECT_EQ(f.gate.calls.load(), 2);
    EXPECT_NE(read_file(f.doc("a")), good);

    // Bytes that are not UTF-8 text count as no document and are replaced.
    write_file(f.doc("a"), std::string("\xFF\xFE{", 3));
    ASSERT_TRUE(f.analyse(t));
    EXPECT_EQ(f.gate.calls.load(), 3);
    EXPECT_EQ(read_file(f.doc("a")).front(), '{');

    write_file(f.doc("a"), "{\"schema\":1}\n");
    ASSERT_TRUE(f.analyse(t));
    EXPECT_EQ(f.gate.calls.load(), 4);
}

TEST(AnalysisSupervisor, InvalidResultWritesNothing) {
    SupervisorFixture f;
    f.gate.tamper = [](quarn_contract::media::AudioAnalysis& a) { a.peak_amplitude *= 0.5; };
    auto t = f.track("a");
    auto r = f.analyse(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_worker_result");
    EXPECT_EQ(r.error().message, "track analysis unavailable");
    EXPECT_FALSE(fs::exists(f.doc("a")));
    EXPECT_FALSE(fs::exists(f.doc("a").string() + ".tmp"));

    // Recorded facts that differ from the file's fail the self-check as well.
    f.gate.tamper = nullptr;
    auto other = f.track("b");
    other.audio = f.track("c", 9600).audio;
    EXPECT_EQ(f.analyse(other).error().code, "invalid_worker_result");
}

TEST(AnalysisSupervisor, TimeOutFreesThePermitForTheNextTrack) {
    SupervisorFixture f(100ms);
    auto slow = f.track("slow");
    auto next = f.track("next");
    f.gate.set_open(false);
    std::optional<sv::JobResult> timed_out, served;
    f.run([&]() -> boost::asio::awaitable<void> {
        timed_out = co_await f.analysis->analyse(slow);
        // The abandoned worker still waits at the gate; the next analysis must not wait for it.
        f.gate.set_open(true);
        served = co_await f.analysis->analyse(next);
    });
    ASSERT_FALSE(*timed_out);
    EXPECT_EQ(timed_out->error(),
              (sv::TrackAnalysisError{"analysis_timeout", "track analysis unavailable"}));
    EXPECT_TRUE(*served);
    EXPECT_FALSE(fs::exists(f.doc("slow")));
}

TEST(AnalysisSupervisor, AbandonedWorkersCannotPileUp) {
    SupervisorFixture f(50ms);
    std::vector<store::TrackRecord> tracks;
    for (const char* id : {"a", "b", "c"})
        tracks.push_back(f.track(id));
    f.gate.set_open(false);
    std::vector<sv::JobResult> results;
    std::optional<sv::JobResult> third;
    f.run([&]() -> boost::asio::awaitable<void> {
        results.push_back(co_await f.analysis->analyse(tracks[0]));
        results.push_back(co_await f.analysis->analyse(tracks[1]));
        // Two workers are stuck: the third computation waits instead of starting a third.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              analyse_into(f.analysis, tracks[2], &third), boost::asio::detached);
        co_await until([&] { return f.analysis->held_back() >= 1; });
        EXPECT_EQ(f.gate.calls.load(), 2);
        EXPECT_FALSE(third);
        f.gate.set_open(true);
    });
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(third);
    EXPECT_EQ(results[0].error().code, "analysis_timeout");
    EXPECT_EQ(results[1].error().code, "analysis_timeout");
    EXPECT_TRUE(*third) << third->error().code;
}

TEST(AnalysisSupervisor, CancelWhileWaitingForThePermitAndRelease) {
    SupervisorFixture f;
    auto busy = f.track("busy");
    auto doomed = f.track("doomed");
    f.gate.set_open(false);
    std::optional<sv::JobResult> doomed_result, while_blocked, busy_result;
    f.run([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, analyse_into(f.analysis, busy, &busy_result),
                              boost::asio::detached);
        co_await until([&] { return f.gate.waiting.load() == 1; });
        // The second job waits for the permit the first one holds.
        boost::asio::co_spawn(ex, analyse_into(f.analysis, doomed, &doomed_result),
                              boost::asio::detached);
        co_await until([&] { return f.analysis->jobs_started() == 2; });
        co_await f.analysis->cancel_jobs("doomed");
        EXPECT_TRUE(doomed_result.has_value());
        while_blocked = co_await f.analysis->analyse(doomed);
        f.gate.set_open(true);
    });
    ASSERT_FALSE(*doomed_result);
    EXPECT_EQ(doomed_result->error(),
              (sv::TrackAnalysisError{"analysis_cancelled", "track analysis cancelled"}));
    EXPECT_EQ(while_blocked->error().code, "analysis_cancelled");
    EXPECT_TRUE(*busy_result);
    EXPECT_EQ(f.gate.calls.load(), 1);
    f.analysis->release("doomed");
    EXPECT_TRUE(f.analyse(doomed));
}

TEST(AnalysisSupervisor, AfterShutdownOnlyStoredDocumentsAreServed) {
    SupervisorFixture f;
    auto stored = f.track("stored");
    auto fresh = f.track("fresh");
    ASSERT_TRUE(f.analyse(stored));
    f.run([&]() -> boost::asio::awaitable<void> { co_await f.analysis->shutdown(); });
    EXPECT_TRUE(f.analyse(stored));
    auto refused = f.analyse(fresh);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (sv::TrackAnalysisError{"analysis_shutdown", "track analysis is shutting down"}));
}

TEST(AnalysisSupervisor, ScheduledRunsItsFollowUpOnlyOnSuccess) {
    SupervisorFixture f;
    auto good = f.track("good");
    auto bad = f.track("bad");
    bad.format = "mp3";
    std::vector<std::string> followed;
    service::TrackAnalysis::FollowUp follow =
        [&](store::TrackRecord r,
            quarn_contract::media::AudioAnalysis) -> boost::asio::awaitable<void> {
        followed.push_back(r.id);
        co_return;
    };
    f.run([&]() -> boost::asio::awaitable<void> {
        f.analysis->schedule(good, follow);
        f.analysis->schedule(bad, follow);
        co_return;
    });
    EXPECT_EQ(followed, std::vector<std::string>{"good"});
    EXPECT_TRUE(fs::exists(f.doc("good")));
}

TEST(AnalysisSupervisor, WorkerSizeLimit) {
    TempDir dir;
    const fs::path big = dir / "big.wav";
    {
        std::ofstream out(big, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(sv::kMaxAudioBytes));
        out.put('\0'); // one byte over the limit, sparse
    }
    int calls = 0;
    sv::Analyzer counting = [&](std::span<const std::byte>)
        -> std::expected<quarn_contract::media::AudioAnalysis, std::string> {
        ++calls;
        return std::unexpected(std::string("unused"));
    };
    auto r = sv::run_worker(counting, big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "analysis_too_large");
    EXPECT_EQ(calls, 0);
    fs::resize_file(big, sv::kMaxAudioBytes);
    auto at_limit = sv::run_worker(counting, big);
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error(), "unused"); // read and handed to the analyser
    EXPECT_EQ(calls, 1);
}

} // namespace

} // namespace analysis_supervisor_test
