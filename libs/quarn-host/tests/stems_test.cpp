// The Core side of stem separation: the boot starts the stems service over the real plug-in
// store, library and resource coordinator, and a split of a library track runs through the fake
// separator (a real child process started by the boot) into a measured stem set. Also the
// seams one by one: separator packs, the idle gate and the GPU hold, and the stem measurer.
#include "quarn_host_test/support.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/stems.hpp"
#include "quarn_media/analysis.hpp"
#include "quarn_media/master.hpp"
#include "quarn_processors/builtin/decode.hpp"
#include "quarn_processors/builtin/dsp.hpp"
#include "quarn_processors/builtin/key.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>

namespace quarn_core::host::testing::stems_test {
namespace {

namespace co = quarn_sidecar::coordinator;
using quarn_contract::sdk_types::StemRole;
using quarn_contract::stems::StemJobStatus;

using quarn_sidecar::testing::IdleDeps;

// 16-bit PCM of a tone (or silence), interleaved, at `rate`.
std::string pcm_wav(double seconds, std::uint32_t rate, std::uint16_t channels, double amplitude,
                    double hz = 220) {
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    namespace wav = quarn_test::wav;
    return wav::file({wav::kPcm, channels, rate, 16},
                     wav::frames<std::int16_t>(frames, channels, [&](std::uint64_t f) {
                         const double t = static_cast<double>(f) / rate;
                         // A click every half second over the tone gives the tempo detector
                         // something to find.
                         const double click = (f % (rate / 2)) < 200 ? 0.5 : 0.0;
                         return wav::s16(amplitude * (std::sin(2 * M_PI * hz * t) + click));
                     }));
}

std::string manifest(const std::string& id, const std::string& extra,
                     const std::string& capabilities = R"(["stem-split"])",
                     const std::string& kind = "processor", bool executable = true,
                     const std::string& mode = "ok") {
    std::string m = R"({"id":")" + id + R"(","name":"Splitter","version":"1.0.0","kind":")" + kind +
                    R"(","hostMinVersion":"0.1.0","platforms":["linux"],"capabilities":)" +
                    capabilities + R"(,"assets":[],"author":{"name":"A"})";
    if (executable)
        m += R"(,"executable":{"bin":"bin/fake","args":["--separator",")" + mode + R"("]})";
    return m + extra + "}";
}

class StemSeamsTest : public HostFixture {
protected:
    StemSeamsTest() {
        queue->coord = co::ResourceCoordinator::create(deps, rt.executor());
        queue->mark_runtime_ready();
    }

    void install(const std::string& id, const std::string& text, bool with_binary = true) {
        const auto version_dir = plugins() / id / "1.0.0";
        fs::create_directories(version_dir / "bin");
        std::ofstream(version_dir / "manifest.json") << text;
        if (with_binary)
            fs::create_symlink(quarn_sidecar::testing::fake_sidecar(),
                               version_dir / "bin" / "fake");
        std::ofstream(plugins() / id / "current.txt") << "1.0.0\n";
    }

    std::shared_ptr<process::EngineRuntime> runtime_with_stems() {
        auto o = options();
        o.services.media = media::services();
        o.services.stems = starter;
        auto made = process::EngineRuntime::build(std::move(o), quarn_core::events::EventBus(),
                                                  rt.executor());
        EXPECT_OK(made);
        hosts.push_back((*made)->host());
        runtimes.push_back(*made);
        starter->bind((*made)->host(), (*made)->queue());
        return *made;
    }

    struct Booted {
        std::string track;
        std::shared_ptr<stems::CoreStems> core;
    };
    // A library track of `seconds` (a loose WAV file adopted into the tracks root), then the
    // runtime booted and its one installed separator probed by the warm-up.
    Booted boot_with_track(const std::shared_ptr<process::EngineRuntime>& runtime, double seconds) {
        auto host = runtime->host();
        const auto root = host->library()->tracks_root();
        fs::create_directories(root);
        quarn_test::write_file(root / "take.wav", pcm_wav(seconds, 44100, 2, 0.4));
        auto lib = host->library();
        auto listed = rt.sync([lib] { return lib->list_tracks(); });
        EXPECT_TRUE(listed && listed->size() == 1u);
        if (!listed || listed->size() != 1u) return {};
        rt.sync([runtime] { return runtime->boot(); });
        auto core = std::dynamic_pointer_cast<stems::CoreStems>(host->stems->get());
        EXPECT_TRUE(core);
        if (!core) return {};
        auto registry = core->service()->registry();
        EXPECT_EQ(registry->installed().size(), 1u);
        if (registry->installed().size() != 1u) return {};
        EXPECT_TRUE(quarn_test::eventually(
            [&] { return registry->cached(registry->installed()[0]).has_value(); }));
        return {listed->front().id, core};
    }

    std::shared_ptr<IdleDeps> deps = std::make_shared<IdleDeps>();
    quarn_core::events::EventBus events;
    quarn_core::events::Subscription job_events = events.subscribe();
    std::shared_ptr<stems::Starter> starter =
        std::make_shared<stems::Starter>(rt.executor(), events);
};

TEST_F(StemSeamsTest, BootStartsTheServiceAndASplitBecomesAMeasuredSet) {
    install("vx.splitter",
            manifest("vx.splitter", R"(,"license":"MIT","stemQuality":"vocals-best")"));
    auto runtime = runtime_with_stems();
    auto host = runtime->host();
    const auto [track, core] = boot_with_track(runtime, 3.0);
    ASSERT_TRUE(core);
    EXPECT_TRUE(core->service()->registry()->installed()[0].vocals_best);

    auto service = core->service();
    auto queued = rt.sync([&] { return service->split_track(track, std::nullopt); });
    ASSERT_TRUE(queued) << queued.error().display();
    EXPECT_EQ(queued->provider_id, "vx.splitter");
    ASSERT_TRUE(quarn_test::eventually(
        [&] {
            auto j = core->host()->job(track);
            return j && j->status != StemJobStatus::Queued && j->status != StemJobStatus::Running;
        },
        std::chrono::seconds(60)));
    const auto job = core->host()->job(track);
    EXPECT_EQ(job->status, StemJobStatus::Done) << job->error.value_or("");
    EXPECT_TRUE(fs::exists(data() / "stem-jobs.json"));
    // Every change of the job went out as its view, as it came: the verifying after the
    // separator's end among them, the last one done.
    // (The job's live state is set before its change is saved and published.)
    std::vector<std::string> stages;
    auto drain = [&] {
        while (auto received = job_events.try_receive()) {
            const auto* event = std::get_if<quarn_core::events::EventPtr>(&*received);
            EXPECT_TRUE(event);
            if (!event) return true;
            EXPECT_EQ((*event)->event().channel, stems::kJobTopic);
            const auto& payload = (*event)->event().payload.as_object();
            EXPECT_EQ(payload.at("trackId").as_string(), track);
            EXPECT_EQ(payload.at("id").as_string(), job->id);
            stages.emplace_back(payload.contains("stage") && payload.at("stage").is_string()
                                    ? payload.at("stage").as_string()
                                    : "");
            if (stages.back() == "done") {
                EXPECT_EQ(payload.at("status").as_string(), "done");
            }
        }
        return !stages.empty() && stages.back() == "done";
    };
    ASSERT_TRUE(quarn_test::eventually(drain));
    ASSERT_GE(stages.size(), 3u);
    EXPECT_EQ(stages.back(), "done");
    EXPECT_NE(std::find(stages.begin(), stages.end(), "verifying"), stages.end());

    auto view = rt.sync([&] { return core->track_stems(track); });
    ASSERT_TRUE(view);
    ASSERT_EQ(view->sets.size(), 1u);
    const auto& set = view->sets[0];
    EXPECT_EQ(set.id, job->id);
    EXPECT_EQ(set.model, "htdemucs");
    ASSERT_EQ(set.stems.size(), 4u);
    EXPECT_EQ(set.stems[0].role, StemRole::Vocals);
    for (const auto& stem : set.stems) {
        EXPECT_FALSE(stem.silent);
        EXPECT_EQ(stem.peaks.min.size(), 480u);
        EXPECT_GT(stem.peak_db, -55.0);
        EXPECT_NEAR(stem.duration_sec, 3.0, 1e-9);
    }
    EXPECT_TRUE(set.stems[1].role == StemRole::Drums);
    // The GPU was held as a processor job and given back.
    EXPECT_EQ(queue->coord->snapshot().state, co::ResourceStateName::Idle);
    ASSERT_TRUE(log->wait_for("stem set promoted"));
    const auto promoted = log->with_message("stem set promoted")[0];
    EXPECT_EQ(promoted.target, "quarn_core::host::stems");
    EXPECT_EQ(promoted.fields.at("set_id").as_string(), job->id);
    EXPECT_EQ(promoted.fields.at("track_id").as_string(), track);

    // The plug-in lifecycle's mark holds back splits of the pack.
    core->mark_changing("vx.splitter");
    EXPECT_EQ(rt.sync([&] { return service->split_track(track, std::nullopt); }).error().display(),
              "That stem separator is being updated. Try again shortly.");
    core->unmark("vx.splitter");
    // Removing the track's work forgets its jobs.
    rt.sync([&] { return core->cancel_track_stem_work(track); });
    EXPECT_FALSE(core->host()->job(track));
    stop_host(host);
}

TEST_F(StemSeamsTest, AFailedSplitSaysWhyInTheLog) {
    // The separator ends the job in an error: the job's record and the Core log both say why, so
    // that a split that did not finish can be told from one that still waits.
    install("vx.splitter", manifest("vx.splitter", R"(,"license":"MIT")", R"(["stem-split"])",
                                    "processor", true, "fail"));
    auto runtime = runtime_with_stems();
    auto host = runtime->host();
    const auto [track, core] = boot_with_track(runtime, 1.0);
    ASSERT_TRUE(core);
    auto service = core->service();
    auto queued = rt.sync([&] { return service->split_track(track, std::nullopt); });
    ASSERT_TRUE(queued) << queued.error().display();

    ASSERT_TRUE(log->wait_for("stem job failed", 1, std::chrono::seconds(60)));
    const auto job = core->host()->job(track);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, StemJobStatus::Error);
    const auto lines = log->with_message("stem job failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "quarn_core::host::stems");
    EXPECT_EQ(lines[0].fields.at("jobId").as_string(), job->id);
    EXPECT_EQ(lines[0].fields.at("trackId").as_string(), track);
    EXPECT_EQ(lines[0].fields.at("provider").as_string(), "vx.splitter");
    EXPECT_EQ(lines[0].fields.at("error").as_string(), "separation failed");
    EXPECT_EQ(job->error, "separation failed");
    // The job's end gave the GPU back.
    EXPECT_TRUE(quarn_test::eventually(
        [&] { return queue->coord->snapshot().state == co::ResourceStateName::Idle; }));
    stop_host(host);
}

TEST_F(StemSeamsTest, TheStartedServiceLetsGoOfTheCore) {
    // The starter is among the Core host's services and the stems service it builds lives in the
    // host's slot: neither may keep the host alive once the runtime is dropped.
    auto o = options();
    o.services.stems = starter;
    const std::weak_ptr<CoreHost> host = boot_and_drop(
        std::move(o), [this](process::EngineRuntime& r) { starter->bind(r.host(), r.queue()); },
        [](CoreHost& h) {
            return std::dynamic_pointer_cast<stems::CoreStems>(h.stems->get()) != nullptr;
        });
    // The provider refresh the boot started may still be reading the host.
    EXPECT_TRUE(quarn_test::eventually([&] { return host.expired(); }));
    // What was bound to the host starts nothing and finds no track once it is gone.
    EXPECT_FALSE(rt.sync([&] { return starter->initialize(data() / "stem-jobs.json"); }));
    stems::Tracks tracks(host);
    auto input = rt.sync([&] { return tracks.input("t1"); });
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().display(), "the Core has shut down");
}

TEST_F(StemSeamsTest, SeparatorPacks) {
    install("vx.a", manifest("vx.a", R"(,"license":"MIT","modelLicenses":[])"), false);
    install("vx.b", manifest("vx.b", R"(,"license":"","stemQuality":"Vocals-Best")"), false);
    install("vx.noexec",
            manifest("vx.noexec", R"(,"license":"MIT")", R"(["stem-split"])", "processor", false),
            false);
    install("vx.tempo", manifest("vx.tempo", R"(,"license":"MIT")", R"(["bpm-detect"])"), false);
    // Another kind of pack that lists the capability.
    install("vx.engine",
            manifest("vx.engine", R"(,"license":"MIT")", R"(["stem-split"])", "engine"), false);
    auto host = make_host();
    // Every one of them is a readable active pack: only the separator conditions leave them out.
    EXPECT_EQ(host->active_manifests().size(), 5u);
    stems::Plugins plugins(host);
    const auto list = plugins.installed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "vx.a");
    ASSERT_TRUE(list[0].license);
    EXPECT_EQ(list[0].license->code, "MIT");
    EXPECT_FALSE(list[0].license->model);
    EXPECT_FALSE(list[0].vocals_best);
    EXPECT_EQ(list[1].id, "vx.b");
    EXPECT_FALSE(list[1].license);
    EXPECT_FALSE(list[1].vocals_best); // the word is matched exactly
}

TEST_F(StemSeamsTest, GateAndGpuHold) {
    auto host = make_host();
    stems::Gate gate(queue);
    EXPECT_TRUE(rt.sync([&] { return gate.may_run(); }).value());
    auto held = rt.sync([&] { return gate.hold("vx.sep"); });
    ASSERT_TRUE(held) << held.error().display();
    // While one split holds the device another is refused with the owner's label.
    auto busy = rt.sync([&] { return gate.hold("vx.other"); });
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().display(),
              "The GPU is busy with the vx.sep processor. It is free again in a moment.");
    ASSERT_TRUE(rt.sync([&] { return (*held)->release(); }));
    EXPECT_EQ(queue->coord->snapshot().state, co::ResourceStateName::Idle);

    // Takes in the queue: the split waits with its own sentence.
    deps->acquire_error =
        co::DepError{"empty the generation queue before running an engine compatibility proof"};
    EXPECT_EQ(rt.sync([&] { return gate.hold("vx.sep"); }).error().display(),
              "Stem separation waits until the generation queue is empty. Finish, cancel, or "
              "clear queued takes first.");
    deps->acquire_error.reset();

    // A training: neither runs nor holds.
    auto training = rt.sync([&] { return queue->coord->begin_training(); });
    ASSERT_TRUE(training);
    EXPECT_FALSE(rt.sync([&] { return gate.may_run(); }).value());
    EXPECT_EQ(rt.sync([&] { return gate.hold("vx.sep"); }).error().display(),
              "Generation is paused while a training runs.");
    ASSERT_TRUE(rt.sync([&] { return training->release(); }));

    // Without a queue nothing may run.
    stems::Gate none(nullptr);
    EXPECT_FALSE(rt.sync([&] { return none.may_run(); }).value());
}

TEST(StemMeasure, Levels) {
    using stem_measure::level_db;
    EXPECT_EQ(level_db(1.0), 0.0);
    EXPECT_EQ(level_db(0.5), -6.0);
    EXPECT_EQ(level_db(0.000001), -120.0);
    EXPECT_EQ(level_db(0.0), -120.0);
    EXPECT_EQ(level_db(std::nan("")), -120.0);
    EXPECT_EQ(level_db(0.0000011), -119.2);
    EXPECT_EQ(level_db(std::pow(10.0, -55.0 / 20.0)), -55.0);
}

// Stems of several pieces' worth of data (the last piece a part one) are measured as their whole
// files are: the levels of the whole bytes and the detectors' estimates of their whole mono
// decode, at 44.1 kHz and at a rate the decode brings to it.
TEST(StemMeasure, LongStemsAreMeasuredAsTheirWholeFiles) {
    quarn_test::TempDir dir;
    TestRuntime rt;
    struct Case {
        const char* name;
        StemRole role;
        std::uint32_t rate;
        std::uint16_t channels;
        double hz;
    };
    const Case cases[] = {
        {"drums.wav", StemRole::Drums, 44100, 2, 220},
        {"bass.wav", StemRole::Bass, 44100, 2, 110},
        {"vocals.wav", StemRole::Vocals, 22050, 1, 440},
    };
    std::vector<quarn_stems::measure::StemFileToMeasure> files;
    std::vector<std::string> bytes;
    for (const auto& c : cases) {
        bytes.push_back(pcm_wav(13.0, c.rate, c.channels, 0.4, c.hz));
        quarn_test::write_file(dir / c.name, bytes.back());
        files.push_back({dir / c.name, c.role});
    }
    stem_measure::WorkerMeasurer measurer;
    auto measured = rt.sync([&] { return measurer.measure(files); });
    ASSERT_TRUE(measured) << measured.error().display();
    ASSERT_EQ(measured->size(), std::size(cases));
    auto round3 = [](double v) { return std::floor(v * 1000.0 + 0.5) / 1000.0; };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& m = (*measured)[i];
        const auto whole = quarn_media::analysis::wav_levels(
                               std::as_bytes(std::span(bytes[i].data(), bytes[i].size())),
                               stem_measure::kPeakBuckets)
                               .value();
        EXPECT_EQ(m.frames, whole.source.frames);
        EXPECT_EQ(m.sample_rate_hz, cases[i].rate);
        EXPECT_EQ(m.peak_db, stem_measure::level_db(whole.peak_amplitude));
        EXPECT_EQ(m.rms_db, stem_measure::level_db(whole.rms_amplitude));
        ASSERT_EQ(m.peaks_min.size(), whole.peaks.min.size());
        for (std::size_t k = 0; k < whole.peaks.min.size(); ++k) {
            EXPECT_EQ(m.peaks_min[k], round3(whole.peaks.min[k])) << k;
            EXPECT_EQ(m.peaks_max[k], round3(whole.peaks.max[k])) << k;
        }
        const auto mono =
            quarn_processors::builtin::decode::decode_wav_mono_bytes(bytes[i]).value();
        if (cases[i].role == StemRole::Drums) {
            const auto bpm =
                quarn_processors::builtin::dsp::detect_bpm(mono.samples, 44100).value();
            ASSERT_TRUE(m.bpm);
            EXPECT_EQ(*m.bpm, (quarn_contract::stems::StemMeasuredBpm{bpm.bpm, bpm.confidence}));
            EXPECT_NEAR(static_cast<double>(m.bpm->value), 120.0, 2.0); // a click every 0.5 s
        } else {
            const auto key =
                quarn_processors::builtin::key::detect_key(mono.samples, 44100).value();
            ASSERT_TRUE(m.key);
            EXPECT_EQ(*m.key, (quarn_contract::stems::StemMeasuredKey{key.pitch_class, key.mode,
                                                                      key.confidence}));
        }
    }
    rt.shutdown();
}

TEST(StemMeasure, FilesOnDisk) {
    quarn_test::TempDir dir;
    TestRuntime rt;
    quarn_test::write_file(dir / "drums.wav", pcm_wav(4.0, 44100, 2, 0.5));
    quarn_test::write_file(dir / "bass.wav", pcm_wav(4.0, 44100, 1, 0.5, 110));
    quarn_test::write_file(dir / "silent.wav", pcm_wav(2.0, 44100, 2, 0.0));
    stem_measure::WorkerMeasurer measurer;
    auto measured = rt.sync([&] {
        return measurer.measure({{dir / "drums.wav", StemRole::Drums},
                                 {dir / "bass.wav", StemRole::Bass},
                                 {dir / "silent.wav", StemRole::Other}});
    });
    ASSERT_TRUE(measured) << measured.error().display();
    ASSERT_EQ(measured->size(), 3u);
    const auto& drums = (*measured)[0];
    EXPECT_EQ(drums.role, StemRole::Drums);
    EXPECT_EQ(drums.sample_rate_hz, 44100u);
    EXPECT_EQ(drums.channels, 2u);
    EXPECT_EQ(drums.frames, 4u * 44100u);
    EXPECT_EQ(drums.duration_sec, 4.0);
    EXPECT_FALSE(drums.silent);
    EXPECT_FALSE(drums.key);
    EXPECT_EQ(drums.peaks_min.size(), 480u);
    for (double v : drums.peaks_max)
        EXPECT_EQ(v, std::floor(v * 1000 + 0.5) / 1000);
    EXPECT_EQ(drums.peak_db, std::floor(drums.peak_db * 10 + 0.5) / 10);
    const auto& bass = (*measured)[1];
    EXPECT_FALSE(bass.bpm);
    EXPECT_EQ(bass.channels, 1u);
    const auto& silent = (*measured)[2];
    EXPECT_TRUE(silent.silent);
    EXPECT_EQ(silent.peak_db, -120.0);
    EXPECT_EQ(silent.rms_db, -120.0);
    EXPECT_FALSE(silent.bpm);
    EXPECT_FALSE(silent.key);

    // A file that is not a WAV fails the whole list with the reader's text; a missing one with
    // the system's.
    quarn_test::write_file(dir / "bad.wav", "not a wav file at all, clearly");
    auto bad = rt.sync([&] {
        return measurer.measure(
            {{dir / "drums.wav", StemRole::Drums}, {dir / "bad.wav", StemRole::Vocals}});
    });
    ASSERT_FALSE(bad);
    EXPECT_FALSE(bad.error().display().empty());
    auto missing = rt.sync([&] {
        return measurer.measure({{dir / "gone.wav", StemRole::Vocals}});
    });
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_io());
    // The files are measured side by side; of two that fail, the first in the list answers.
    for (const auto& order : {std::pair{"gone.wav", "bad.wav"}, std::pair{"bad.wav", "gone.wav"}}) {
        auto both = rt.sync([&] {
            return measurer.measure({{dir / "bass.wav", StemRole::Bass},
                                     {dir / order.first, StemRole::Vocals},
                                     {dir / order.second, StemRole::Other}});
        });
        ASSERT_FALSE(both);
        EXPECT_EQ(both.error().is_io(), std::string(order.first) == "gone.wav") << order.first;
    }

    // A measurement that outlasts the limit ends with the time-out. Every thread of the blocking
    // pool is held until the test lets it go, so the measurement's tasks wait behind them: on a
    // busy machine a real file could be measured before the limit's timer is even looked at.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 8; ++i) // more than the pool has threads
        quarn_async::post_blocking([released] { released.wait(); });
    stem_measure::WorkerMeasurer hasty(std::chrono::milliseconds(10));
    auto late = rt.sync([&] { return hasty.measure({{dir / "drums.wav", StemRole::Drums}}); });
    // Let go, the measurement runs to its end; its result is dropped.
    release.set_value();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().display(), "stem measurement timed out");
    rt.shutdown();
}

} // namespace
} // namespace quarn_core::host::testing::stems_test
