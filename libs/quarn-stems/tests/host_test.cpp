// The stem job runner over the fake separator running as a real child process under a real
// sidecar supervisor: real provider registry and track inputs, real store and hashing, a
// measurer that reads the staged files with the media library's analysis, and a clock whose
// sleeps are short real waits.
#include "quarn_stems_test/fake_separator.hpp"

#include "quarn_stems/host.hpp"
#include "quarn_stems/ids.hpp"
#include "quarn_stems/service.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_media/analysis.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>

namespace host_test {

namespace {

using namespace quarn_stems;
using namespace quarn_stems::testing;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::stems::StemJobStatus;
using quarn_test::eventually;
using store::StemJob;
namespace asio = boost::asio;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 24000; // half a second

class Packs final : public service::StemPlugins {
public:
    explicit Packs(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport)
        : transport_(std::move(transport)) {}
    std::vector<service::InstalledStemProvider> installed() override {
        std::lock_guard lock(mutex);
        return list;
    }
    std::shared_ptr<client::StemSidecarClient> client(std::string_view id) override {
        return std::make_shared<client::HttpStemSidecarClient>(std::string(id), transport_);
    }
    std::mutex mutex;
    std::vector<service::InstalledStemProvider> list; // guarded by mutex

private:
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

class Library final : public service::TrackAudioSource {
public:
    std::map<std::string, fs::path> tracks;
    asio::awaitable<error::StemResult<std::optional<service::TrackAudio>>>
    input(std::string id) override {
        auto it = tracks.find(id);
        if (it == tracks.end()) co_return std::optional<service::TrackAudio>{};
        co_return service::TrackAudio{it->second.string(), "wav", std::nullopt};
    }
    asio::awaitable<error::StemResult<service::TrackAudioFacts>>
    wav_facts(std::string path) override {
        auto bytes = quarn_storage::read_whole_file(path);
        if (!bytes) co_return std::unexpected(error::StemError::io(bytes.error()));
        auto facts = quarn_media::wav::parse_wav(*bytes);
        if (!facts) co_return std::unexpected(error::StemError::msg(facts.error().message));
        co_return service::TrackAudioFacts{facts->duration_sec, facts->sample_rate_hz};
    }
};

// Opens and closes by the test's hand.
class Gate final : public host::IdleGate, public host::GpuLease {
public:
    std::atomic<bool> open{true};
    std::atomic<int> refusals{0}; // holds refused before one is granted
    std::atomic<int> holds{0};
    std::atomic<int> releases{0};
    std::atomic<int> asked{0};

    asio::awaitable<error::StemResult<bool>> may_run() override {
        ++asked;
        co_return open.load();
    }

    class Hold final : public host::GpuHold {
    public:
        explicit Hold(Gate& gate) : gate_(gate) {}
        asio::awaitable<error::StemResult<void>> release() override {
            ++gate_.releases;
            if (gate_.on_release) gate_.on_release();
            co_return error::StemResult<void>{};
        }

    private:
        Gate& gate_;
    };

    asio::awaitable<error::StemResult<std::unique_ptr<host::GpuHold>>> hold(std::string) override {
        if (refusals.load() > 0) {
            --refusals;
            co_return std::unexpected(error::StemError::msg("The GPU is busy with a training."));
        }
        ++holds;
        co_return std::make_unique<Hold>(*this);
    }
    std::function<void()> on_release;
};

// The facts and levels of each staged file, from the media library's analysis.
class AnalysisMeasurer final : public measure::StemMeasurer {
public:
    asio::awaitable<error::StemResult<std::vector<measure::StemMeasurement>>>
    measure(std::vector<measure::StemFileToMeasure> files) override {
        std::vector<measure::StemMeasurement> out;
        for (const auto& f : files) {
            auto bytes = quarn_storage::read_whole_file(f.path);
            if (!bytes) co_return std::unexpected(error::StemError::io(bytes.error()));
            auto a = quarn_media::analysis::analyze_wav(
                std::as_bytes(std::span<const char>(bytes->data(), bytes->size())), 16);
            if (!a) co_return std::unexpected(error::StemError::msg(a.error().display()));
            measure::StemMeasurement m;
            m.role = f.role;
            m.sample_rate_hz = a->source.sample_rate_hz;
            m.channels = a->source.channels;
            m.frames = a->source.frames;
            m.duration_sec = a->source.duration_sec;
            m.peak_db = 20 * std::log10(std::max(a->peak_amplitude, 1e-6));
            m.rms_db = 20 * std::log10(std::max(a->rms_amplitude, 1e-6));
            m.peaks_min = a->peaks.min;
            m.peaks_max = a->peaks.max;
            out.push_back(std::move(m));
        }
        co_return out;
    }
};

// The system time (or a fixed one) moved on by every sleep's full length (times `stride`), while
// the sleep itself lasts a fiftieth of it (at least 1 ms): waits bounded by the clock end quickly.
class FastClock final : public host::StemClock {
public:
    std::atomic<std::int64_t> fixed{0};
    std::atomic<std::int64_t> stride{1};
    std::atomic<int> sleeps{0};
    std::int64_t now() const override {
        const auto f = fixed.load();
        return f != 0 ? f : system.now() + slept.load();
    }
    asio::awaitable<void> sleep(std::int64_t millis) override {
        ++sleeps;
        slept += millis * stride.load();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(1, millis / 50)));
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    host::SystemClock system;
    std::atomic<std::int64_t> slept{0};
};

class StemHostTest : public ::testing::Test {
protected:
    StemHostTest() {
        packs->list.push_back({"vx.sep", "Separator", "1.0.0", std::nullopt, false});
        fs::create_directories(dir / "data");
    }
    ~StemHostTest() override {
        fakes.stop();
        rt.shutdown();
    }

    // Makes `id` the only installed provider and starts its separator.
    void only(const std::string& id, const std::string& mode, std::vector<std::string> extra = {}) {
        {
            std::lock_guard lock(packs->mutex);
            packs->list = {{id, "Separator", "1.0.0", std::nullopt, false}};
        }
        fakes.start(id, mode, std::move(extra));
        registry->clear();
        probe();
    }

    fs::path add_track(const std::string& id) {
        const fs::path path = dir / "tracks" / id / "audio.wav";
        write_pcm_wav(path, kRate, 2, kFrames);
        library->tracks[id] = path;
        return path;
    }

    std::shared_ptr<host::StemHost> make(bool with_gpu = true) {
        host::StemHostDeps deps;
        deps.store = store;
        deps.providers = registry;
        deps.tracks = inputs;
        deps.gate = gate;
        if (with_gpu) deps.gpu = gate;
        deps.measurer = std::make_shared<AnalysisMeasurer>();
        deps.hasher = std::make_shared<host::Sha256SourceHasher>();
        deps.clock = clock;
        deps.ids = [this] { return "job" + std::to_string(++next_id); };
        deps.promoted = [this](const promote::StemSetRecordV1& r) {
            {
                std::lock_guard lock(mutex);
                promoted.push_back(r);
            }
            changed.notify_all();
        };
        deps.on_change = [this](const StemJob& job) {
            {
                std::lock_guard lock(mutex);
                changes.push_back(job);
            }
            if (on_change) on_change(job);
            changed.notify_all();
        };
        deps.executor = rt.executor();
        auto made = host::StemHost::create(std::move(deps));
        rt.sync([&] { return made->initialize(); });
        return made;
    }

    // Probes the providers, as the service does before a split.
    void probe() {
        rt.sync([&] { return registry->probe_all(); });
    }

    error::StemResult<quarn_contract::stems::StemJobView>
    split(host::StemHost& h, const std::string& track,
          std::optional<std::string> provider = std::nullopt) {
        return rt.sync([&] { return h.split(track, provider); });
    }

    // Waits (on the runner's change events) until the track's latest job satisfies `done`.
    std::optional<StemJob> wait_for(host::StemHost& h, const std::string& track,
                                    const std::function<bool(const StemJob&)>& done) {
        std::unique_lock lock(mutex);
        const bool ok = changed.wait_for(lock, std::chrono::seconds(20), [&] {
            auto j = h.live(track);
            return j && done(*j);
        });
        if (!ok) return std::nullopt;
        return h.live(track);
    }
    std::optional<StemJob> wait_final(host::StemHost& h, const std::string& track) {
        return wait_for(h, track, [](const StemJob& j) { return !j.pending(); });
    }

    // The stored jobs as the file holds them.
    quarn_json::Value stored() {
        return quarn_json::parse(
                   quarn_storage::read_whole_file(dir / "data" / "stem-jobs.json").value())
            .value();
    }

    std::vector<StemJob> changes_of(const std::string& job_id) {
        std::lock_guard lock(mutex);
        std::vector<StemJob> out;
        for (const auto& c : changes)
            if (c.id == job_id) out.push_back(c);
        return out;
    }

    TempDir dir;
    TestRuntime rt;
    FakeSeparators fakes{dir.path(), rt};
    std::shared_ptr<Packs> packs = std::make_shared<Packs>(fakes.transport());
    std::shared_ptr<service::StemProviderRegistry> registry =
        std::make_shared<service::StemProviderRegistry>(packs);
    std::shared_ptr<Library> library = std::make_shared<Library>();
    std::shared_ptr<service::TrackInputs> inputs = std::make_shared<service::TrackInputs>(library);
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<FastClock> clock = std::make_shared<FastClock>();
    std::shared_ptr<store::StemStore> store =
        std::make_shared<store::StemStore>(dir / "data" / "stem-jobs.json");
    int next_id = 0;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<StemJob> changes;                   // guarded by mutex
    std::vector<promote::StemSetRecordV1> promoted; // guarded by mutex
    std::function<void(const StemJob&)> on_change;
};

TEST_F(StemHostTest, SplitRunsToAPromotedSet) {
    fakes.start("vx.sep", "ok");
    probe();
    const fs::path audio = add_track("t1");
    std::vector<std::string> order; // GPU release and the verifying stage, as they happen
    gate->on_release = [&] { order.push_back("released"); };
    on_change = [&](const StemJob& j) {
        if (j.stage == "verifying") order.push_back("verifying");
    };
    auto h = make();

    auto queued = split(*h, "t1");
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(queued->id, "job1");
    EXPECT_EQ(queued->provider_id, "vx.sep");
    EXPECT_EQ(queued->provider_name, "Separator");
    EXPECT_EQ(queued->stage, "queued");
    auto done = wait_final(*h, "t1");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done) << done->error.value_or("");
    EXPECT_EQ(done->stage, "done");
    EXPECT_EQ(static_cast<double>(done->progress), 1.0);
    EXPECT_EQ(done->running_on, "cpu");
    EXPECT_FALSE(done->notice); // no running state reported one

    // What the job showed on its way: running from "decoding", progress capped below
    // verification, then verifying at 0.96, the GPU given back before that.
    const auto seen = changes_of("job1");
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen[1].status, StemJobStatus::Running);
    EXPECT_EQ(seen[1].stage, "decoding");
    bool separating = false;
    for (const auto& c : seen) {
        if (c.status == StemJobStatus::Running && c.stage != "verifying") {
            EXPECT_LE(static_cast<double>(c.progress), 0.95);
        }
        separating = separating || c.stage == "separating";
        if (c.stage == "verifying") {
            EXPECT_EQ(static_cast<double>(c.progress), 0.96);
        }
    }
    EXPECT_TRUE(separating);
    EXPECT_EQ(order, (std::vector<std::string>{"released", "verifying"}));
    EXPECT_EQ(gate->holds.load(), 1);
    EXPECT_EQ(gate->releases.load(), 1);

    // The set beside the track, the staging folder gone, the observer told.
    const fs::path folder = audio.parent_path();
    auto sets = promote::read_stem_sets(folder, "t1");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].id, "job1");
    EXPECT_EQ(sets[0].files.size(), 4u);
    EXPECT_EQ(sets[0].backend, "cpu");
    EXPECT_EQ(sets[0].model, "htdemucs");
    EXPECT_EQ(sets[0].notice, "fake separator");
    EXPECT_FALSE(fs::exists(folder / "stems" / ".staging" / "job1"));
    {
        // The observer is told right after the job's last save.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return !promoted.empty(); }));
        ASSERT_EQ(promoted.size(), 1u);
        EXPECT_EQ(promoted[0], sets[0]);
    }

    // The start request: the job, the audio with its hash, the canonical staging folder, the
    // back end of the settings.
    const auto starts = fakes.starts("vx.sep");
    ASSERT_EQ(starts.size(), 1u);
    const auto body = quarn_json::parse(starts[0]).value();
    EXPECT_EQ(body.at("jobId").as_string(), "job1");
    EXPECT_EQ(body.at("input").at("audioPath").as_string(), audio.string());
    EXPECT_EQ(body.at("input").at("sourceSha256").as_string(), done->source_sha256);
    EXPECT_EQ(body.at("stagingDir").as_string(),
              fs::canonical(folder).string() + "/stems/.staging/job1");
    EXPECT_EQ(body.at("config").at("backend").as_string(), "auto");

    // Only the written moves reached the file: the job is stored as done.
    const auto doc = stored();
    ASSERT_EQ(doc.at("jobs").as_array().size(), 1u);
    EXPECT_EQ(doc.at("jobs").at(0).at("status").as_string(), "done");

    // A second split makes a new job; while one is pending, splitting answers that one.
    gate->open = false;
    auto again = split(*h, "t1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, "job2");
    auto same = split(*h, "t1");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, "job2");
    EXPECT_EQ(h->job("t1")->status, StemJobStatus::Queued);
    rt.sync([&] { return h->cancel("t1"); });
}

TEST_F(StemHostTest, SplitRefusals) {
    fakes.start("vx.sep", "ok");
    add_track("t1");
    auto h = make();
    // Nothing probed yet: no ready provider.
    EXPECT_EQ(split(*h, "t1").error().display(), host::kNoSeparator);
    probe();
    EXPECT_EQ(split(*h, "t1", std::string("vx.other")).error().display(), host::kNoSeparator);
    EXPECT_EQ(split(*h, "nope").error().display(), host::kAudioUnavailable);
    h->mark_mutating("vx.sep");
    EXPECT_EQ(split(*h, "t1").error().display(), host::kSeparatorUpdating);
    h->unmark_mutating("vx.sep");
    // An empty provider id is the default provider.
    gate->open = false;
    auto queued = split(*h, "t1", std::string(""));
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->provider_id, "vx.sep");
    rt.sync([&] { return h->cancel("t1"); });
}

TEST_F(StemHostTest, SeparatorMisbehaviourEndsTheJob) {
    struct Case {
        const char* mode;
        std::string error;
    };
    const std::vector<Case> cases{
        {"undeclared", "processor wrote an undeclared file"},
        {"hidden", "processor wrote an undeclared file"},
        {"symlink", "declared stem file is missing"},
        {"directory", "declared stem file is missing"},
        {"tiny", "stem file size is out of range"},
        {"wrong-rate", "stem sample rate differs from the track"},
        {"three-channels", "stem channel count is unsupported"},
        {"long", "stem duration differs from the track"},
        {"fail", "separation failed"},
        {"lost", "stem processor lost the job"},
        {"refuse", "stem processor refused the job: separator is busy"},
        {"invalid-state", "stem processor returned an invalid state: progress: expected 0..1"},
    };
    const fs::path audio = add_track("t1");
    auto h = make(false);
    for (const auto& c : cases) {
        const std::string id = std::string("vx.") + c.mode;
        only(id, c.mode);
        auto queued = split(*h, "t1");
        ASSERT_TRUE(queued) << c.mode << ": " << queued.error().display();
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended) << c.mode;
        EXPECT_EQ(ended->status, StemJobStatus::Error) << c.mode;
        EXPECT_EQ(ended->error, c.error) << c.mode;
        // Nothing of the job is left: no staging folder, no set.
        EXPECT_TRUE(quarn_test::entries(audio.parent_path() / "stems" / ".staging").empty())
            << c.mode;
        EXPECT_TRUE(promote::read_stem_sets(audio.parent_path(), "t1").empty()) << c.mode;
        fakes.stop(id);
    }
    // A separator that dies at the first poll fails the job with the transport's text.
    only("vx.crash", "crash");
    ASSERT_TRUE(split(*h, "t1"));
    auto crashed = wait_final(*h, "t1");
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->status, StemJobStatus::Error);
    EXPECT_FALSE(crashed->error.value_or("").empty());
}

TEST_F(StemHostTest, CancelWhileTheSeparatorRuns) {
    for (const char* status : {"200", "500"}) {
        const std::string id = std::string("vx.sep") + status;
        only(id, "never-finish", {"--separator-cancel-status", status});
        const fs::path audio = add_track("t1");
        auto h = make();
        ASSERT_TRUE(split(*h, "t1"));
        ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "separating"; }));
        // The cancel of the active job returns once the runner has ended it at its next poll.
        auto cancelled = rt.sync([&] { return h->cancel("t1"); });
        ASSERT_TRUE(cancelled) << cancelled.error().display();
        EXPECT_FALSE(h->job_running_on(id));
        auto ended = h->current("t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->status, StemJobStatus::Cancelled) << status;
        EXPECT_FALSE(ended->error);
        EXPECT_EQ(fakes.count(id, "POST /v2/jobs/" + ended->id + "/cancel"), 1u) << status;
        EXPECT_FALSE(fs::exists(audio.parent_path() / "stems" / ".staging" / ended->id));
        EXPECT_TRUE(eventually([&] { return !h->job_running_on(id); }));
        EXPECT_TRUE(eventually([&] { return gate->releases.load() == gate->holds.load(); }));
        const auto jobs = stored().at("jobs").as_array();
        EXPECT_EQ(jobs.back().at("status").as_string(), "cancelled");
        fakes.stop(id);
        next_id = 10;
    }
}

TEST_F(StemHostTest, QueuedJobsWaitForTheGate) {
    fakes.start("vx.sep", "ok");
    probe();
    add_track("t1");
    add_track("t2");
    gate->open = false;
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(split(*h, "t2"));
    // The gate is asked again and again while it is closed; the jobs stay queued.
    EXPECT_TRUE(eventually([&] { return clock->sleeps.load() >= 3; }));
    EXPECT_EQ(h->job("t1")->status, StemJobStatus::Queued);
    EXPECT_TRUE(fakes.starts("vx.sep").empty());
    // Cancelling the job that waits ends it within one retry; the other runs once the gate
    // opens.
    rt.sync([&] { return h->cancel("t1"); });
    auto cancelled = wait_final(*h, "t1");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, StemJobStatus::Cancelled);
    gate->open = true;
    auto done = wait_final(*h, "t2");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, StemJobStatus::Done);
    EXPECT_EQ(fakes.starts("vx.sep").size(), 1u);
}

TEST_F(StemHostTest, JobsOfOneMillisecondRunInInsertionOrder) {
    fakes.start("vx.sep", "ok");
    probe();
    for (const char* t : {"tc", "ta", "tb"})
        add_track(t);
    gate->open = false;
    clock->fixed = 1700000000000;
    auto h = make();
    for (const char* t : {"tc", "ta", "tb"})
        ASSERT_TRUE(split(*h, t));
    gate->open = true;
    for (const char* t : {"tc", "ta", "tb"})
        ASSERT_TRUE(wait_final(*h, t));
    const auto starts = fakes.starts("vx.sep");
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(quarn_json::parse(starts[0]).value().at("jobId").as_string(), "job1");
    EXPECT_EQ(quarn_json::parse(starts[1]).value().at("jobId").as_string(), "job2");
    EXPECT_EQ(quarn_json::parse(starts[2]).value().at("jobId").as_string(), "job3");
}

TEST_F(StemHostTest, ChecksBeforeTheStart) {
    fakes.start("vx.sep", "ok");
    probe();
    const fs::path audio = add_track("t1");
    gate->open = false;
    auto h = make();
    {
        // The track audio changed while the job waited.
        ASSERT_TRUE(split(*h, "t1"));
        write_pcm_wav(audio, kRate, 2, kFrames + 10);
        gate->open = true;
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, host::kAudioChangedBefore);
    }
    {
        // The pack was updated to another version while the job waited.
        gate->open = false;
        ASSERT_TRUE(split(*h, "t1"));
        {
            std::lock_guard lock(packs->mutex);
            packs->list[0].version = "2.0.0";
        }
        registry->clear();
        probe();
        gate->open = true;
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, host::kSeparatorGone);
    }
    {
        // The track is gone.
        gate->open = false;
        ASSERT_TRUE(split(*h, "t1"));
        library->tracks.erase("t1");
        gate->open = true;
        auto ended = wait_final(*h, "t1");
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->error, host::kAudioUnavailable);
    }
    // None of them reached the separator.
    EXPECT_TRUE(fakes.starts("vx.sep").empty());
}

TEST_F(StemHostTest, AudioChangedDuringSeparation) {
    fakes.start("vx.sep", "ok");
    probe();
    const fs::path audio = add_track("t1");
    // Replaced as soon as the job runs, before the separator has it.
    on_change = [&](const StemJob& j) {
        if (j.status == StemJobStatus::Running && j.stage == "decoding")
            write_pcm_wav(audio, kRate, 2, kFrames + 1);
    };
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    auto ended = wait_final(*h, "t1");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, StemJobStatus::Error);
    EXPECT_EQ(ended->error, host::kAudioChangedDuring);
    EXPECT_TRUE(quarn_test::entries(audio.parent_path() / "stems" / ".staging").empty());
    EXPECT_TRUE(promote::read_stem_sets(audio.parent_path(), "t1").empty());
}

TEST_F(StemHostTest, GraphicsProcessorLease) {
    fakes.start("vx.sep", "ok");
    probe();
    add_track("t1");
    {
        // Refusals are retried until the device is free.
        gate->refusals = 2;
        auto h = make();
        ASSERT_TRUE(split(*h, "t1"));
        auto done = wait_final(*h, "t1");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, StemJobStatus::Done);
        EXPECT_EQ(gate->holds.load(), 1);
        EXPECT_EQ(gate->refusals.load(), 0);
    }
    {
        // A job on the processor never asks.
        ASSERT_TRUE(rt.sync([&] { return store->set_settings({std::nullopt, StemBackend::Cpu}); }));
        auto h = make();
        ASSERT_TRUE(split(*h, "t1"));
        auto done = wait_final(*h, "t1");
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, StemJobStatus::Done);
        EXPECT_EQ(done->backend, StemBackend::Cpu);
        EXPECT_EQ(gate->holds.load(), 1);
        const auto starts = fakes.starts("vx.sep");
        EXPECT_EQ(quarn_json::parse(starts.back()).value().at("config").at("backend").as_string(),
                  "cpu");
    }
}

TEST_F(StemHostTest, PluginChangeCancelsTheRunningJob) {
    fakes.start("vx.sep", "never-finish");
    probe();
    add_track("t1");
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "separating"; }));
    // The lease is granted once the job has let go of the plug-in.
    auto lease = rt.sync([&] { return h->acquire_plugin_mutation("vx.sep"); });
    ASSERT_TRUE(lease) << lease.error().display();
    EXPECT_FALSE(h->job_running_on("vx.sep"));
    EXPECT_EQ(h->job("t1")->status, StemJobStatus::Cancelled);
    EXPECT_EQ(split(*h, "t1").error().display(), host::kSeparatorUpdating);
    // Two leases share the mark: the first one cleared removes it.
    auto second = rt.sync([&] { return h->acquire_plugin_mutation("vx.sep"); });
    ASSERT_TRUE(second);
    lease->clear();
    lease->clear();
    EXPECT_FALSE(h->is_mutating("vx.sep"));
}

TEST_F(StemHostTest, RemovingATrackWaitsForTheRunner) {
    fakes.start("vx.sep", "never-finish");
    probe();
    add_track("t1");
    add_track("t2");
    auto h = make();
    gate->open = false;
    ASSERT_TRUE(split(*h, "t2"));
    rt.sync([&] { return h->cancel("t2"); });
    gate->open = true;
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "separating"; }));
    auto removed = rt.sync([&] { return h->remove_track("t1"); });
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_FALSE(h->job_running_on("vx.sep"));
    EXPECT_FALSE(h->job("t1"));
    EXPECT_FALSE(store->job("t1"));
    // The other track's job stays, in memory and on disk.
    EXPECT_TRUE(h->job("t2"));
    const auto jobs = stored().at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].at("trackId").as_string(), "t2");
    // A track without jobs is removed at once.
    EXPECT_TRUE(rt.sync([&] { return h->remove_track("t9"); }));
}

TEST_F(StemHostTest, WaitsForARunnerThatDoesNotLetGoAreBounded) {
    // Polls are accepted and never answered, so the runner stays in the request for its 10 s of
    // real time. Both bounded waits must end well inside that, even on a loaded machine: each check
    // moves the clock on by a hundred times its length (a few dozen checks, not thousands).
    clock->stride = 100;
    fakes.start("vx.sep", "hang");
    probe();
    add_track("t1");
    auto h = make();
    ASSERT_TRUE(split(*h, "t1"));
    ASSERT_TRUE(wait_for(*h, "t1", [](const StemJob& j) { return j.stage == "decoding"; }));
    // The runner is inside its first poll.
    ASSERT_TRUE(eventually([&] { return fakes.count("vx.sep", "GET /v2/jobs/job1") == 1; }));
    auto removed = rt.sync([&] { return h->remove_track("t1"); });
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), host::kStopTimedOut);
    auto lease = rt.sync([&] { return h->acquire_plugin_mutation("vx.sep"); });
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().display(), host::kStopTimedOut);
    // A lease that was not granted leaves no mark behind.
    EXPECT_FALSE(h->is_mutating("vx.sep"));
    // The job is still the runner's, and known.
    EXPECT_TRUE(h->job_running_on("vx.sep"));
    EXPECT_TRUE(h->job("t1"));
    fakes.stop("vx.sep");
    auto ended = wait_final(*h, "t1");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, StemJobStatus::Cancelled);
}

TEST_F(StemHostTest, StartUpEndsInterruptedJobs) {
    fakes.start("vx.sep", "ok");
    const fs::path audio = add_track("t1");
    const fs::path staging = audio.parent_path() / "stems" / ".staging" / "old1";
    quarn_test::write_file(staging / "vocals.wav", "partial");
    auto job = [](const char* id, const char* track, const char* status) {
        return std::string(R"({"id":")") + id + R"(","trackId":")" + track +
               R"(","providerId":"vx.sep","providerName":"S","providerVersion":"1.0.0",)"
               R"("backend":"auto","sourceSha256":")" +
               std::string(64, 'a') + R"(","status":")" + status +
               R"(","progress":0.5,"createdAt":1,"updatedAt":2,"extra":"kept"})";
    };
    quarn_test::write_file(dir / "data" / "stem-jobs.json",
                           R"({"version":1,"settings":{"backend":"auto"},"jobs":[)" +
                               job("old1", "t1", "running") + "," + job("old2", "t2", "queued") +
                               "," + job("old3", "t3", "done") + "]}");
    auto h = make();
    EXPECT_FALSE(fs::exists(staging));
    for (const char* t : {"t1", "t2"}) {
        auto j = h->job(t);
        ASSERT_TRUE(j) << t;
        EXPECT_EQ(j->status, StemJobStatus::Error) << t;
        EXPECT_EQ(j->error, host::kInterrupted) << t;
    }
    EXPECT_EQ(h->job("t3")->status, StemJobStatus::Done);
    const auto jobs = stored().at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[2].at("status").as_string(), "error");
    EXPECT_EQ(jobs[2].at("extra").as_string(), "kept");
    // No separator was asked anything.
    EXPECT_TRUE(fakes.starts("vx.sep").empty());
}

TEST(StemHostIds, RandomJobIdsAndTheClock) {
    const auto a = host::random_job_id();
    const auto b = host::random_job_id();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }));
    EXPECT_TRUE(quarn_stems::ids::is_transform_job_id_str(a));
    const auto now = host::SystemClock().now();
    EXPECT_GT(now, 1600000000000);
}

} // namespace

} // namespace host_test
