// The section analysis: its document's reader and writer, the analysis check, and the supervisor
// over real audio files and documents on disk with an analyser the tests control.
#include "support.hpp"

#include "quarn_library/sections/supervisor.hpp"
#include "quarn_storage/atomic.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace sections_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using namespace std::chrono_literals;
namespace sc = quarn_library::sections::sidecar;
namespace sv = quarn_library::sections::supervisor;
using quarn_analysis::schema::AnalysisV1;
using quarn_json::Finite;

Finite num(double v) {
    return *Finite::make(v);
}

AnalysisV1 analysis_of(const std::string& id, double duration,
                       std::vector<std::pair<double, double>> segments = {}) {
    AnalysisV1 a;
    a.id = id;
    a.source = "audio.wav";
    a.duration = num(duration);
    a.analyzed_at = "2026-12-17T00:00:00Z";
    a.tempo.bpm = num(120);
    if (!segments.empty()) {
        a.segments.emplace();
        for (auto [start, end] : segments) {
            quarn_analysis::describe::SegmentRecord s;
            s.start = num(start);
            s.end = num(end);
            s.label = "A";
            a.segments->push_back(s);
        }
    }
    return a;
}

const sc::AnalysisSourceIdentity kIdentity{std::string(64, 'a'), 1000, 1700000000000.5};
const sc::ExpectedSource kExpected{"t1", 1000, 1700000000000.5};

std::string encoded(const AnalysisV1& a, const sc::AnalysisSourceIdentity& id = kIdentity) {
    auto text = sc::encode_sections_sidecar(a, id);
    EXPECT_TRUE(text && *text);
    return **text;
}

TEST(SectionsSidecar, RoundTripsAndKeepsTheFixedShape) {
    const auto a = analysis_of("t1", 30, {{0, 10}, {10, 30}});
    const std::string text = encoded(a);
    EXPECT_TRUE(text.starts_with(R"({"kind":"quarn-mir-sidecar-v1","identity":{"sha256":")"));
    EXPECT_TRUE(text.ends_with("}\n"));
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_NE(text.find(R"("size":1000,"mtimeMs":1700000000000.5})"), std::string::npos);
    auto back = sc::decode_sections_sidecar(text, kExpected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);

    // The array form of the three members reads too; members in another order as well.
    const quarn_json::Value identity = quarn_json::to_value(kIdentity);
    const quarn_json::Value analysis = quarn_analysis::schema::to_value(a);
    quarn_json::Array as_array;
    as_array.emplace_back("quarn-mir-sidecar-v1");
    as_array.emplace_back(identity);
    as_array.emplace_back(analysis);
    EXPECT_TRUE(sc::decode_sections_sidecar(quarn_json::to_string(as_array), kExpected));
    quarn_json::Object reordered;
    reordered.emplace("analysis", analysis);
    reordered.emplace("extra", 1);
    reordered.emplace("identity", identity);
    reordered.emplace("kind", "quarn-mir-sidecar-v1");
    EXPECT_TRUE(sc::decode_sections_sidecar(quarn_json::to_string(reordered), kExpected));
}

TEST(SectionsSidecar, RefusesDocumentsThatNoLongerDescribeTheAudio) {
    const std::string good = encoded(analysis_of("t1", 30));
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string s = good;
        auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
        return s;
    };
    auto identity_with = [](std::string sha) {
        auto id = kIdentity;
        id.sha256 = std::move(sha);
        return id;
    };
    const struct {
        const char* what;
        std::string text;
        sc::ExpectedSource expected;
    } cases[] = {
        {"other kind", replaced("quarn-mir-sidecar-v1", "quarn-mir-sidecar-v2"), kExpected},
        {"uppercase digest", encoded(analysis_of("t1", 30), identity_with(std::string(64, 'A'))),
         kExpected},
        {"short digest", encoded(analysis_of("t1", 30), identity_with(std::string(63, 'a'))),
         kExpected},
        {"other size", good, {"t1", 1001, kExpected.mtime_ms}},
        {"other time", good, {"t1", 1000, kExpected.mtime_ms + 1}},
        {"NaN time", good, {"t1", 1000, std::nan("")}},
        {"other track", good, {"t2", 1000, kExpected.mtime_ms}},
        {"schema 1", replaced(R"("schema":2)", R"("schema":1)"), kExpected},
        {"trailing text", good + "x", kExpected},
        {"duplicate kind", replaced(R"({"kind")", R"({"kind":"x","kind")"), kExpected},
        {"array of two", R"(["quarn-mir-sidecar-v1",{}])", kExpected},
        {"not JSON", "{", kExpected},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(sc::decode_sections_sidecar(c.text, c.expected)) << c.what;

    EXPECT_TRUE(sc::decode_sections_sidecar(good, kExpected, good.size()));
    EXPECT_FALSE(sc::decode_sections_sidecar(good, kExpected, good.size() - 1));
    auto too_long = sc::encode_sections_sidecar(analysis_of("t1", 30), kIdentity, 100);
    ASSERT_TRUE(too_long);
    EXPECT_FALSE(*too_long);
}

TEST(SectionsSidecar, AnalysisCheck) {
    const struct {
        const char* what;
        AnalysisV1 analysis;
        bool valid;
    } cases[] = {
        {"plain", analysis_of("t1", 30), true},
        {"negative zero duration", analysis_of("t1", -0.0), true},
        {"negative duration", analysis_of("t1", -1), false},
        {"start goes back 1 ms", analysis_of("t1", 30, {{10, 20}, {9.999, 30}}), true},
        {"start goes back 100 ms", analysis_of("t1", 30, {{10, 20}, {9.9, 30}}), false},
        {"overlapping segments", analysis_of("t1", 30, {{0, 20}, {10, 30}}), true},
        {"end 1 ms past the duration", analysis_of("t1", 30, {{0, 30.001}}), true},
        {"end 2 ms past the duration", analysis_of("t1", 30, {{0, 30.002}}), false},
        {"start after end", analysis_of("t1", 30, {{5, 4}}), false},
        {"first start below zero", analysis_of("t1", 30, {{-0.01, 4}}), false},
        {"other id", analysis_of("t2", 30), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sc::analysis_valid(c.analysis, "t1"), c.valid) << c.what;
    auto old = analysis_of("t1", 30);
    old.schema = 1;
    EXPECT_FALSE(sc::analysis_valid(old, "t1"));
}

// An analyser that counts its calls, can be held at a gate, and answers what the test sets.
struct ScriptedAnalyzer {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::atomic<int> calls{0};
    std::atomic<int> waiting{0};
    std::function<std::expected<AnalysisV1, std::string>(const fs::path&, const std::string&)>
        answer = [](const fs::path&, const std::string& id) { return analysis_of(id, 2); };

    sv::MirAnalyzer analyzer() {
        return [this](const fs::path& audio,
                      const std::string& id) -> std::expected<AnalysisV1, std::string> {
            ++calls;
            {
                std::unique_lock lock(mutex);
                ++waiting;
                cv.wait(lock, [this] { return open; });
                --waiting;
            }
            return answer(audio, id);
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

struct Fixture {
    TempDir dir;
    ScriptedAnalyzer scripted;
    boost::asio::io_context ctx;
    std::shared_ptr<sv::TrackSections> sections;

    explicit Fixture(sv::Options options = {}) {
        sections = sv::TrackSections::create(scripted.analyzer(), options, ctx.get_executor());
    }
    ~Fixture() { scripted.set_open(true); }

    store::TrackRecord track(const std::string& id) {
        write_file(dir / id / "audio.wav", wav_bytes(4800));
        store::TrackRecord t;
        t.id = id;
        t.file_path = (dir / id / "audio.wav").string();
        t.format = "wav";
        return t;
    }
    fs::path doc(const std::string& id) const { return dir / id / "mir.v2.json"; }

    template <class F> void run(F body) {
        std::exception_ptr error;
        boost::asio::co_spawn(ctx, body(), [&](std::exception_ptr e) { error = e; });
        ctx.run();
        ctx.restart();
        quarn_async::wait_blocking_idle();
        if (error) std::rethrow_exception(error);
    }
    sv::Result ensure(const store::TrackRecord& t) {
        sv::Result out = std::unexpected(sv::SectionsError{});
        run([&]() -> boost::asio::awaitable<void> { out = co_await sections->ensure(t); });
        return out;
    }
};

boost::asio::awaitable<void> until(std::function<bool()> ready) {
    auto ex = co_await boost::asio::this_coro::executor;
    while (!ready()) {
        boost::asio::steady_timer t(ex, 2ms);
        co_await t.async_wait(boost::asio::use_awaitable);
    }
}

boost::asio::awaitable<void> ensure_into(std::shared_ptr<sv::TrackSections> sections,
                                         store::TrackRecord track, std::optional<sv::Result>* out) {
    auto result = co_await sections->ensure(std::move(track));
    out->emplace(std::move(result));
}

void set_mtime(const fs::path& path, long seconds) {
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(TrackSections, ComputesOnceThenAnswersFromTheDocument) {
    Fixture f;
    auto t = f.track("a");
    auto first = f.ensure(t);
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_EQ(first->id, "a");
    EXPECT_EQ(f.scripted.calls.load(), 1);
    ASSERT_TRUE(fs::exists(f.doc("a")));
    EXPECT_FALSE(fs::exists(f.doc("a").string() + ".tmp"));
    const std::string text = read_file(f.doc("a"));
    EXPECT_TRUE(text.starts_with(R"({"kind":"quarn-mir-sidecar-v1")"));

    auto second = f.ensure(t);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(f.scripted.calls.load(), 1);
    EXPECT_EQ(f.sections->jobs_started(), 2u);

    // A new modification time makes the document stale: computed again and rewritten.
    set_mtime(t.file_path, 1'600'000'000);
    EXPECT_TRUE(f.ensure(t));
    EXPECT_EQ(f.scripted.calls.load(), 2);
    EXPECT_NE(read_file(f.doc("a")), text);
}

// The document is a cache replaced unsynced: what a write of it that died left beside it goes
// when the process first reads it, and what is of no write of its own stays.
TEST(TrackSections, TheFirstReadOfADocumentSweepsWhatAWriteThatDiedLeft) {
    Fixture f;
    auto t = f.track("a");
    expect_first_read_sweeps(f.doc("a"), [&] { return bool(f.ensure(t)); });
}

TEST(TrackSections, UnusableDocumentsAreRecomputedAndOverwritten) {
    Fixture f;
    auto t = f.track("a");
    ASSERT_TRUE(f.ensure(t));
    const std::string good = read_file(f.doc("a"));
    std::string other_kind = good;
    other_kind.replace(other_kind.find("sidecar-v1"), 10, "sidecar-v9");
    for (const std::string& bad : {other_kind, std::string("not json"), std::string()}) {
        write_file(f.doc("a"), bad);
        const int before = f.scripted.calls.load();
        ASSERT_TRUE(f.ensure(t));
        EXPECT_EQ(f.scripted.calls.load(), before + 1);
        EXPECT_EQ(read_file(f.doc("a")).substr(0, 40), good.substr(0, 40));
    }
    // A document over the size limit is not read at all.
    // (Half the size: the time in a document has a varying number of digits.)
    Fixture small({.max_bytes = good.size() / 2});
    auto u = small.track("b");
    write_file(small.doc("b"), good);
    auto r = small.ensure(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              (sv::SectionsError{"sections_too_large", "track is too large for section analysis"}));
    EXPECT_EQ(small.scripted.calls.load(), 1);
    EXPECT_EQ(read_file(small.doc("b")), good); // the failed computation wrote nothing
}

TEST(TrackSections, ConcurrentCallersShareOneJob) {
    Fixture f;
    auto t = f.track("a");
    f.scripted.set_open(false);
    std::optional<sv::Result> one, two;
    f.run([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(ex, ensure_into(f.sections, t, &one), boost::asio::detached);
        co_await until([&] { return f.scripted.waiting.load() == 1; });
        boost::asio::co_spawn(ex, ensure_into(f.sections, t, &two), boost::asio::detached);
        co_await until([&] { return f.sections->jobs_started() == 1; });
        f.scripted.set_open(true);
    });
    ASSERT_TRUE(one && *one);
    ASSERT_TRUE(two && *two);
    EXPECT_EQ(**one, **two);
    EXPECT_EQ(f.scripted.calls.load(), 1);
    EXPECT_EQ(f.sections->jobs_started(), 1u);
}

// A batch of tracks computes side by side up to the bound, and the rest wait for a place.
TEST(TrackSections, BatchesComputeSideBySideUpToTheBound) {
    const struct {
        std::size_t parallel;
        int tracks;
        int at_once;
    } cases[] = {
        {1, 3, 1}, {3, 5, 3}, {sv::kMaxParallel + 4, 6, static_cast<int>(sv::kMaxParallel)}};
    for (const auto& c : cases) {
        Fixture f({.parallel = c.parallel});
        std::vector<store::TrackRecord> tracks;
        for (int i = 0; i < c.tracks; ++i)
            tracks.push_back(f.track("t" + std::to_string(i)));
        f.scripted.set_open(false);
        std::vector<std::optional<sv::Result>> results(tracks.size());
        int seen_at_gate = 0;
        f.run([&]() -> boost::asio::awaitable<void> {
            auto ex = co_await boost::asio::this_coro::executor;
            for (std::size_t i = 0; i < tracks.size(); ++i)
                boost::asio::co_spawn(ex, ensure_into(f.sections, tracks[i], &results[i]),
                                      boost::asio::detached);
            co_await until([&] { return f.scripted.waiting.load() == c.at_once; });
            // Every place is taken by a computation held at the gate: nobody else has started.
            seen_at_gate = f.scripted.calls.load();
            f.scripted.set_open(true);
            co_await until([&] {
                return std::all_of(results.begin(), results.end(),
                                   [](const auto& r) { return r.has_value(); });
            });
        });
        EXPECT_EQ(seen_at_gate, c.at_once) << c.parallel;
        EXPECT_EQ(f.scripted.calls.load(), c.tracks);
        for (std::size_t i = 0; i < results.size(); ++i) {
            ASSERT_TRUE(results[i] && *results[i]) << i;
            EXPECT_EQ((*results[i])->id, tracks[i].id);
            EXPECT_TRUE(fs::exists(f.doc(tracks[i].id)));
        }
    }
    EXPECT_GE(sv::default_parallel(), 1u);
    EXPECT_LE(sv::default_parallel(), sv::kMaxParallel);
}

TEST(TrackSections, FailuresCarryTheirSentenceAndAreNotKept) {
    const struct {
        std::string code;
        std::string message;
    } cases[] = {
        {"unsupported_format", "track format does not support section analysis"},
        {"decode_failed", "track sections unavailable"},
        {"sections_failed", "track sections unavailable"},
        {"something_else", "track sections unavailable"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto t = f.track("a");
        f.scripted.answer = [&](const fs::path&, const std::string&) {
            return std::expected<AnalysisV1, std::string>(std::unexpected(c.code));
        };
        auto r = f.ensure(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (sv::SectionsError{c.code, c.message}));
        EXPECT_FALSE(fs::exists(f.doc("a")));
        // The next call starts afresh.
        f.scripted.answer = [](const fs::path&, const std::string& id) {
            return analysis_of(id, 2);
        };
        EXPECT_TRUE(f.ensure(t));
        EXPECT_EQ(f.scripted.calls.load(), 2);
    }
}

TEST(TrackSections, ResultsThatFailTheCheckAreNotStored) {
    Fixture f;
    auto t = f.track("a");
    write_file(f.doc("a"), "old");
    for (auto wrong : {analysis_of("other", 2), analysis_of("a", 2, {{0, 5}})}) {
        f.scripted.answer = [&](const fs::path&, const std::string&) { return wrong; };
        auto r = f.ensure(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  (sv::SectionsError{"invalid_analyzer_result", "track sections unavailable"}));
        EXPECT_EQ(read_file(f.doc("a")), "old");
    }
}

TEST(TrackSections, AudioChangedDuringTheAnalysis) {
    Fixture f;
    auto t = f.track("a");
    f.scripted.answer = [](const fs::path& audio, const std::string& id) {
        set_mtime(audio, 1'500'000'000);
        return std::expected<AnalysisV1, std::string>(analysis_of(id, 2));
    };
    auto r = f.ensure(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              (sv::SectionsError{"source_changed", "track audio changed during section analysis"}));
    EXPECT_FALSE(fs::exists(f.doc("a")));
    EXPECT_FALSE(fs::exists(f.doc("a").string() + ".tmp"));
}

TEST(TrackSections, TimeOutReleasesTheComputeLock) {
    Fixture f({.timeout = 100ms});
    auto slow = f.track("slow");
    auto next = f.track("next");
    f.scripted.set_open(false);
    std::optional<sv::Result> timed_out, served;
    f.run([&]() -> boost::asio::awaitable<void> {
        timed_out = co_await f.sections->ensure(slow);
        // The timed-out worker still waits at the gate; the next track is not held by it.
        f.scripted.set_open(true);
        served = co_await f.sections->ensure(next);
    });
    ASSERT_FALSE(*timed_out);
    EXPECT_EQ(timed_out->error(),
              (sv::SectionsError{"sections_timeout", "track section analysis timed out"}));
    EXPECT_TRUE(*served);
    EXPECT_FALSE(fs::exists(f.doc("slow")));
    EXPECT_TRUE(fs::exists(f.doc("next")));
}

TEST(TrackSections, WorkerRefusesAudioAboveTheLimitWithoutReadingIt) {
    TempDir dir;
    const fs::path big = dir / "big.wav";
    { std::ofstream(big).put('x'); }
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(sv::kMaxAudioBytes + 1)), 0);
    int calls = 0;
    sv::MirAnalyzer counting = [&](const fs::path&, const std::string& id) {
        ++calls;
        return std::expected<AnalysisV1, std::string>(analysis_of(id, 1));
    };
    auto r = sv::run_worker(counting, big, "t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "sections_too_large");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(sv::run_worker(counting, dir / "missing.wav", "t").error(), "sections_failed");
}

TEST(TrackSections, TheMusicAnalysisOverARealFile) {
    TempDir dir;
    boost::asio::io_context ctx;
    auto sections = sv::TrackSections::with_mir_analyzer(ctx.get_executor());
    auto run = [&](store::TrackRecord t) {
        sv::Result out = std::unexpected(sv::SectionsError{});
        boost::asio::co_spawn(
            ctx, [&]() -> boost::asio::awaitable<void> { out = co_await sections->ensure(t); },
            boost::asio::detached);
        ctx.run();
        ctx.restart();
        quarn_async::wait_blocking_idle();
        return out;
    };
    write_file(dir / "a" / "audio.wav", wav_bytes(48000, 48000, 2, 2000));
    store::TrackRecord t;
    t.id = "a";
    t.file_path = (dir / "a" / "audio.wav").string();
    auto r = run(t);
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(r->id, "a");
    EXPECT_NEAR(r->duration.value(), 1.0, 0.01);
    EXPECT_TRUE(fs::exists(dir / "a" / "mir.v2.json"));

    // Bytes that are no audio fail to decode; a WAV whose codec the analysis does not take is
    // an unsupported format (here ADPCM, format tag 2).
    std::string adpcm = wav_bytes(4800);
    ASSERT_EQ(adpcm.substr(20, 2), std::string("\x01\x00", 2));
    adpcm[20] = 2;
    const struct {
        const char* id;
        std::string bytes;
        sv::SectionsError error;
    } cases[] = {
        {"b", "this is not audio at all", {"decode_failed", "track sections unavailable"}},
        {"c", adpcm, {"unsupported_format", "track format does not support section analysis"}},
    };
    for (const auto& c : cases) {
        write_file(dir / c.id / "audio.wav", c.bytes);
        t.id = c.id;
        t.file_path = (dir / c.id / "audio.wav").string();
        auto bad = run(t);
        ASSERT_FALSE(bad) << c.id;
        EXPECT_EQ(bad.error(), c.error) << c.id;
    }
}

} // namespace

} // namespace sections_test
