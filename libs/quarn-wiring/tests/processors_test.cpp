// The nine processor channels over a real Core server: the Core host's library with WAV tracks on
// disk, the real processor host the boot starts (its built-in detectors analyse the tracks) over
// the data folder's real plug-in store, and "processor-jobs.json" read back from disk. Before the
// boot the channels answer their "not initialized" forms.
#include "quarn_core/wiring/processors.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/processors.hpp"

#include "quarn_host_test/support.hpp"
#include "wiring_support.hpp"

#include "quarn_storage/hash.hpp"
#include "quarn_test/blocked_write.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wait.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

namespace processors_test {

namespace {

namespace fs = std::filesystem;
using quarn_json::Value;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;
using quarn_wiring_test::kNonTextIds;
using quarn_wiring_test::with_value;

constexpr std::string_view kNotInitialized = "processor host is not initialized";
constexpr std::string_view kDsp = "vx.quarn.builtin.dsp";
constexpr std::string_view kMusicTempo = "vx.quarn.builtin.musictempo";
constexpr std::string_view kAubio = "vx.quarn.builtin.aubio";

Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : Value(nullptr);
}

// Four seconds of a 16-bit mono A minor chord with a click on every beat at 120 bpm, 44.1 kHz.
std::string beat_wav() {
    namespace wav = quarn_test::wav;
    constexpr std::uint32_t rate = 44100;
    constexpr std::uint32_t frames = rate * 4;
    return wav::file(
        {wav::kPcm, 1, rate, 16}, wav::frames<std::int16_t>(frames, 1, [](std::uint64_t f) {
            const double t = static_cast<double>(f) / rate;
            double v = 0.15 * (std::sin(2 * M_PI * 220.0 * t) + std::sin(2 * M_PI * 261.63 * t) +
                               std::sin(2 * M_PI * 329.63 * t));
            if (f % (rate / 2) < 400) v += 0.4 * ((f % 20) < 10 ? 1 : -1);
            return wav::s16(v);
        }));
}

class ProcessorChannels : public quarn_core::host::testing::HostFixture {
protected:
    // A processor pack of the fake sidecar that detects tempo and discloses no evaluation.
    void install_pack_without_evaluation() {
        const auto version_dir = plugins() / "vx.p.tempo" / "1.0.0";
        fs::create_directories(version_dir / "bin");
        quarn_test::write_file(
            version_dir / "manifest.json",
            R"({"id":"vx.p.tempo","name":"Tempo","version":"1.0.0","kind":"processor",)"
            R"("hostMinVersion":"0.1.0","platforms":["linux"],"capabilities":["bpm-detect"],)"
            R"("assets":[],"license":"MIT","author":{"name":"A"},"executable":{"bin":"bin/fake",)"
            R"("args":["--processor","ok"]}})");
        fs::create_symlink(quarn_sidecar::testing::fake_sidecar(), version_dir / "bin" / "fake");
        quarn_test::write_file(plugins() / "vx.p.tempo" / "current.txt", "1.0.0\n");
    }

    // The runtime with the real processor starter, `count` WAV files adopted as tracks (sorted
    // ids), and the processor channels registered; not booted yet.
    void wire(std::size_t count = 1) {
        install_pack_without_evaluation();
        auto o = options();
        // Loose WAV files are adopted as tracks through the media services' reader.
        o.services.media = quarn_core::host::media::services();
        o.services.processors = starter;
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtime = *made;
        runtimes.push_back(runtime);
        hosts.push_back(runtime->host());
        starter->bind(runtime->host(), runtime->queue());
        auto library = runtime->host()->library();
        fs::create_directories(library->tracks_root());
        for (std::size_t i = 0; i < count; ++i)
            quarn_test::write_file(library->tracks_root() / ("beat-" + std::to_string(i) + ".wav"),
                                   beat_wav());
        auto listed = rt.sync([library] { return library->list_tracks(); });
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), count);
        for (const auto& t : *listed)
            tracks.push_back(t.id);
        std::sort(tracks.begin(), tracks.end());
        auto deps =
            quarn_core::wiring::deps::SliceDeps::create(
                data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false),
                core.bus(), core.rt.executor())
                .with_engines(*runtime);
        auto registered = quarn_core::wiring::processors::register_from(core.registry(), deps);
        ASSERT_TRUE(registered) << registered.error().display();
    }

    void boot() {
        auto r = runtime;
        rt.sync([r] { return r->boot(); });
        ASSERT_TRUE(runtime->host()->processors->get());
    }

    // The queue keeps a pending take, so background analyses never start.
    void keep_the_queue_busy() {
        quarn_test::write_file(
            queue->file(),
            R"({"version":2,"paused":true,"entries":[{"id":"e1","request":{},"status":"pending",)"
            R"("createdAt":1,"updatedAt":1}]})");
    }

    std::shared_ptr<quarn_core::host::seams::ProcessorHost> seam() const {
        return runtime->host()->processors->get();
    }
    std::vector<quarn_contract::processors::ProcessorJobView> jobs() const {
        auto all = seam()->jobs();
        EXPECT_TRUE(all) << all.error();
        return all ? *all : std::vector<quarn_contract::processors::ProcessorJobView>{};
    }
    fs::path audio(const std::string& track) {
        auto library = runtime->host()->library();
        auto file = rt.sync([&] { return library->track_audio_file(track); });
        EXPECT_TRUE(file) << file.error().display();
        return file ? *file : fs::path();
    }

    Value call(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }
    static std::string args(std::initializer_list<std::string_view> texts) {
        std::string out = "[";
        for (const auto& t : texts)
            out +=
                (out.size() > 1 ? "," : "") + quarn_json::to_string(Value(quarn_json::String(t)));
        return out + "]";
    }

    // Polls "processors:results" (no event announces a result) until the track has `count`.
    Value results_once(const std::string& track, std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Value results;
        while (std::chrono::steady_clock::now() < until) {
            results = data_of(call("processors:results", args({track})));
            if (results.as_array().size() >= count) return results;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "results of " << track << ": " << quarn_json::to_string(results);
        return results;
    }

    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::processors::Starter> starter =
        std::make_shared<quarn_core::host::processors::Starter>(rt.executor());
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::vector<std::string> tracks;
};

TEST_F(ProcessorChannels, BeforeTheBootEachChannelAnswersItsNotInitializedForm) {
    queue->mark_runtime_ready();
    wire();
    const auto settings = data_of(call("processors:settings"));
    EXPECT_EQ(settings.as_object().at("defaults"), json("{}"));
    EXPECT_EQ(settings.as_object().at("acknowledgements"), json("{}"));
    // The installed pack, then the four built-in providers.
    EXPECT_EQ(settings.as_object().at("providers").as_array().size(), 5u);
    EXPECT_EQ(data_of(call("processors:results", args({tracks[0]}))), json("[]"));
    EXPECT_EQ(data_of(call("processors:benchmarks")), json("[]"));
    const std::vector<std::pair<std::string, std::string>> refused{
        {"processors:detail", args({kDsp})},
        {"processors:set-default", args({"bpm-detect", kDsp})},
        {"processors:acknowledge", args({kAubio})},
        {"processors:analyze", args({tracks[0]})},
        {"processors:retry", args({tracks[0], "bpm-detect"})},
        {"processors:benchmark", "[" + quarn_json::to_string(Value(quarn_json::String(tracks[0]))) +
                                     "," + args({kDsp, kMusicTempo}) + "]"},
    };
    for (const auto& [channel, arguments] : refused)
        EXPECT_EQ(error_of(call(channel, arguments)), kNotInitialized) << channel;
    EXPECT_FALSE(fs::exists(data() / "processor-jobs.json"));
    boot();
    EXPECT_EQ(data_of(call("processors:settings"))
                  .as_object()
                  .at("defaults")
                  .as_object()
                  .at("bpm-detect")
                  .as_string(),
              kDsp);
    EXPECT_TRUE(data_of(call("processors:detail", args({kDsp}))).is_object());
}

TEST_F(ProcessorChannels, AnalyzeRunsTheDefaultDetectorsOnTheTrack) {
    queue->mark_runtime_ready();
    wire(2);
    boot();
    EXPECT_EQ(data_of(call("processors:analyze", args({tracks[0]}))), Value(nullptr));
    const auto results = results_once(tracks[0], 2);
    ASSERT_EQ(results.as_array().size(), 2u);
    const auto digest = quarn_storage::hash::sha256_hex(quarn_test::read_file(audio(tracks[0])));
    std::set<std::string> kinds;
    for (const auto& r : results.as_array()) {
        const auto& o = r.as_object();
        // The result's members sit beside the record's own, as the renderer reads them.
        ASSERT_TRUE(o.contains("trackId") && o.contains("pluginId") && o.contains("sourceSha256") &&
                    o.contains("capability") && o.contains("value"))
            << quarn_json::to_string(r);
        EXPECT_EQ(o.at("trackId").as_string(), tracks[0]);
        EXPECT_EQ(o.at("pluginId").as_string(), kDsp);
        EXPECT_EQ(o.at("sourceSha256").as_string(), digest);
        kinds.emplace(o.at("capability").as_string());
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"bpm-detect", "key-detect"}));
    // The other track has none; an id that is not a text is refused.
    EXPECT_EQ(data_of(call("processors:results", args({tracks[1]}))), json("[]"));
    EXPECT_EQ(error_of(call("processors:results", "[5]")), "trackId is invalid");

    // Tracks without input get no job and still answer null: an unknown one, and one whose
    // audio is not WAV; none given is refused.
    const auto before = jobs().size();
    auto store = rt.sync([&] { return runtime->host()->library()->store(); });
    ASSERT_TRUE(rt.sync([&] {
        return store->touch(tracks[1], [](quarn_library::store::TrackRecord& r) {
            r.format = "flac";
            return true;
        });
    }));
    for (const auto& arguments : {args({"no-such-track"}), args({tracks[1]})})
        EXPECT_EQ(data_of(call("processors:analyze", arguments)), Value(nullptr)) << arguments;
    EXPECT_EQ(error_of(call("processors:analyze", "[]")), "trackId is invalid");
    EXPECT_EQ(jobs().size(), before);
    // A retry of something that is not a capability is refused and queues nothing.
    for (const auto& arguments :
         {args({tracks[0], "tempo"}), args({tracks[0]}),
          std::string("[" + quarn_json::to_string(Value(quarn_json::String(tracks[0]))) + ",1]")})
        EXPECT_EQ(error_of(call("processors:retry", arguments)), "capability is invalid")
            << arguments;
    EXPECT_EQ(jobs().size(), before);
    // The stored results are on disk.
    auto doc = quarn_json::parse(quarn_test::read_file(data() / "processor-jobs.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(quarn_json::to_string(doc->as_object().at("results")).find(tracks[0]) !=
                  std::string::npos,
              true);
}

TEST_F(ProcessorChannels, RetryQueuesACancelledCapabilityAgain) {
    keep_the_queue_busy();
    queue->mark_runtime_ready();
    wire();
    boot();
    ASSERT_EQ(data_of(call("processors:analyze", args({tracks[0]}))), Value(nullptr));
    auto queued = jobs();
    ASSERT_EQ(queued.size(), 1u); // one job of the default provider for both capabilities
    EXPECT_EQ(queued[0].status, quarn_contract::processors::ProcessorJobStatus::Queued);
    rt.sync([&] { return seam()->cancel_track(tracks[0]); });
    ASSERT_EQ(jobs()[0].status, quarn_contract::processors::ProcessorJobStatus::Cancelled);
    // Analyze does not revive a cancelled job; retry of its capability does.
    EXPECT_EQ(data_of(call("processors:analyze", args({tracks[0]}))), Value(nullptr));
    EXPECT_EQ(jobs()[0].status, quarn_contract::processors::ProcessorJobStatus::Cancelled);
    EXPECT_EQ(data_of(call("processors:retry", args({tracks[0], "bpm-detect"}))), Value(nullptr));
    const auto again = jobs();
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(std::any_of(again.begin(), again.end(), [](const auto& j) {
        return j.status == quarn_contract::processors::ProcessorJobStatus::Queued;
    }));
    rt.sync([&] { return seam()->cancel_track(tracks[0]); });
}

TEST_F(ProcessorChannels, DefaultsDetailAndAcknowledgements) {
    queue->mark_runtime_ready();
    wire();
    boot();
    const auto defaults = [&] { return data_of(call("processors:settings")).at("defaults"); };
    // Detail: built-in and installed providers; an unknown or missing id answers null.
    const auto dsp = data_of(call("processors:detail", args({kDsp})));
    EXPECT_EQ(dsp.at("id").as_string(), kDsp);
    EXPECT_EQ(dsp.at("runtime").as_string(), "built-in");
    EXPECT_EQ(data_of(call("processors:detail", args({"vx.p.tempo"}))).at("runtime").as_string(),
              "native-sidecar");
    EXPECT_EQ(data_of(call("processors:detail", R"(["vx.nope"])")), Value(nullptr));
    for (const char* arguments : {"[]", "[null]", "[3]"})
        EXPECT_EQ(error_of(call("processors:detail", arguments)), "id is invalid") << arguments;

    const std::string unavailable = "selected processor is unavailable for this capability";
    struct Case {
        std::string arguments;
        std::optional<std::string> error;
        std::optional<std::string> bpm_default; // after the call; none: no tempo default
    };
    const std::vector<Case> cases{
        {args({"bpm-detect", kMusicTempo}), {}, std::string(kMusicTempo)},
        // What is not a capability names no provider's capability; without a choice it would
        // change nothing and is refused. Nothing changes either way.
        {args({"tempo"}), "capability is invalid", std::string(kMusicTempo)},
        {R"(["tempo", 0])", "capability is invalid", std::string(kMusicTempo)},
        {R"([7, null])", "capability is invalid", std::string(kMusicTempo)},
        {args({"tempo", kDsp}), unavailable, std::string(kMusicTempo)},
        {R"([7, "vx.quarn.builtin.dsp"])", unavailable, std::string(kMusicTempo)},
        {R"([null, true])", unavailable, std::string(kMusicTempo)},
        {R"(["bpm-detect", 5])", unavailable, std::string(kMusicTempo)},
        {R"(["bpm-detect", true])", unavailable, std::string(kMusicTempo)},
        {R"(["bpm-detect", ["vx.quarn.builtin.dsp"]])", unavailable, std::string(kMusicTempo)},
        // A capability with a falsy choice clears its default.
        {R"(["bpm-detect"])", {}, std::nullopt},
        {args({"bpm-detect", kDsp}), {}, std::string(kDsp)},
        {R"(["bpm-detect", null])", {}, std::nullopt},
        {args({"bpm-detect", kDsp}), {}, std::string(kDsp)},
        {R"(["bpm-detect", ""])", {}, std::nullopt},
        {args({"bpm-detect", kDsp}), {}, std::string(kDsp)},
        {R"(["bpm-detect", 0])", {}, std::nullopt},
        // A provider that lacks the capability, or that does not exist.
        {args({"key-detect", kMusicTempo}), unavailable, std::nullopt},
        {args({"bpm-detect", "vx.nope"}), unavailable, std::nullopt},
        // Evaluation terms that need the user's acknowledgement first.
        {args({"bpm-detect", kAubio}),
         std::string("processor acknowledgement is required before private evaluation"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto reply = call("processors:set-default", c.arguments);
        if (c.error)
            EXPECT_EQ(error_of(reply), *c.error) << c.arguments;
        else
            EXPECT_EQ(data_of(reply).at("defaults"), defaults()) << c.arguments;
        const auto now = defaults();
        const auto* bpm = now.as_object().if_contains("bpm-detect");
        EXPECT_EQ(bpm ? std::optional<std::string>(std::string(bpm->as_string())) : std::nullopt,
                  c.bpm_default)
            << c.arguments;
    }
    // The key default stayed with the first-start provider throughout.
    EXPECT_EQ(defaults().at("key-detect").as_string(), kDsp);

    // Acknowledging: unknown ids (one that is not a text is the renderer's String() of it, null
    // the empty one) and providers without terms are refused.
    for (const auto& bad : kNonTextIds)
        EXPECT_EQ(error_of(call("processors:acknowledge", with_value("[@]", bad.json))),
                  "processor is unavailable")
            << bad.json;
    EXPECT_EQ(error_of(call("processors:acknowledge", args({"vx.nope"}))),
              "processor is unavailable");
    EXPECT_EQ(error_of(call("processors:acknowledge", args({"vx.p.tempo"}))),
              "processor has no evaluation disclosure");
    const auto acknowledged = data_of(call("processors:acknowledge", args({kAubio})));
    const auto& ack = acknowledged.at("acknowledgements").at(kAubio).as_object();
    EXPECT_EQ(ack.at("version").as_string(), "0.4.9");
    EXPECT_EQ(ack.at("upstreamRevision").as_string(), "aubio@0.4.9 (ported to C++ for Quarn)");
    EXPECT_GT(quarn_json::number_as_double(ack.at("acknowledgedAt")).value_or(0), 0);
    // Now the same default is accepted, and both reached the disk.
    EXPECT_EQ(data_of(call("processors:set-default", args({"bpm-detect", kAubio})))
                  .at("defaults")
                  .at("bpm-detect")
                  .as_string(),
              kAubio);
    auto doc = quarn_json::parse(quarn_test::read_file(data() / "processor-jobs.json"));
    ASSERT_TRUE(doc);
    const auto stored = quarn_json::to_string(*doc);
    EXPECT_NE(stored.find(R"("bpm-detect":"vx.quarn.builtin.aubio")"), std::string::npos) << stored;
    EXPECT_NE(stored.find("aubio@0.4.9 (ported to C++ for Quarn)"), std::string::npos);
}

// A change whose write does not reach the disk answers the failing step's error, and the
// channels then answer what the disk holds: no default, acknowledgement, job or benchmark run
// that was never written.
TEST_F(ProcessorChannels, AChangeWhoseWriteFailsLeavesWhatTheDiskHolds) {
    keep_the_queue_busy();
    queue->mark_runtime_ready();
    wire();
    boot();
    const fs::path document = data() / "processor-jobs.json";
    const std::string stored = quarn_test::read_file(document);
    const auto settings = data_of(call("processors:settings"));
    const std::string track = quarn_json::to_string(Value(quarn_json::String(tracks[0])));
    const std::vector<std::pair<std::string, std::string>> changes{
        {"processors:set-default", args({"bpm-detect", kMusicTempo})},
        {"processors:acknowledge", args({kAubio})},
        {"processors:analyze", args({tracks[0]})},
        {"processors:benchmark", "[" + track + "," + args({kDsp, kMusicTempo}) + "]"},
    };
    for (const auto& [channel, arguments] : changes) {
        {
            quarn_test::BlockedWrite blocked(document);
            const auto reply = call(channel, arguments);
            ASSERT_TRUE(blocked.reached()) << channel;
            EXPECT_EQ(error_of(reply), "Is a directory") << channel;
        }
        fs::remove_all(document);
        quarn_test::write_file(document, stored);
        EXPECT_EQ(data_of(call("processors:settings")), settings) << channel;
        EXPECT_EQ(data_of(call("processors:benchmarks")), json("[]")) << channel;
        EXPECT_TRUE(jobs().empty()) << channel;
    }
    // The next change is written over the document the disk kept, and holds only itself.
    EXPECT_EQ(data_of(call("processors:set-default", args({"bpm-detect", kMusicTempo})))
                  .at("defaults")
                  .at("bpm-detect")
                  .as_string(),
              kMusicTempo);
    EXPECT_FALSE(
        data_of(call("processors:settings")).at("acknowledgements").as_object().contains(kAubio));
    const auto doc = quarn_json::parse(quarn_test::read_file(document));
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->at("jobs").as_array().empty());
    EXPECT_TRUE(doc->at("benchmarks").as_array().empty());
}

// A run whose end the disk refuses still ends: nothing runs the job any more, so it is not shown
// running but failed, with the write's message, while the store keeps what the disk has. Once
// the disk takes writes again, the next pass writes that end and a retry runs the capability.
TEST_F(ProcessorChannels, ARunWhoseEndTheDiskRefusesShowsItFailedWithTheWritesMessage) {
    using quarn_contract::processors::ProcessorJobStatus;
    queue->mark_runtime_ready();
    wire();
    boot();
    const fs::path document = data() / "processor-jobs.json";
    {
        // The job's finish is refused, and every write after it.
        quarn_test::BlockedWrite blocked(document, R"("status": "done")");
        ASSERT_EQ(data_of(call("processors:analyze", args({tracks[0]}))), Value(nullptr));
        const bool ended = quarn_test::eventually(
            [&] {
                const auto now = jobs();
                return now.size() == 1 && now[0].status != ProcessorJobStatus::Queued &&
                       now[0].status != ProcessorJobStatus::Running;
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(ended) << quarn_json::to_string(quarn_json::to_value(jobs()));
        EXPECT_TRUE(blocked.reached());
    }
    const auto failed = jobs();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].status, ProcessorJobStatus::Error);
    EXPECT_EQ(failed[0].attempts, 1u);
    ASSERT_TRUE(failed[0].error);
    EXPECT_EQ(failed[0].error->code, "not_saved");
    EXPECT_EQ(failed[0].error->message, "Is a directory");
    EXPECT_TRUE(failed[0].error->retryable);
    EXPECT_EQ(data_of(call("processors:results", args({tracks[0]}))), json("[]"));
    // A cancel of the track leaves a job that nothing runs as it is.
    rt.sync([&] { return seam()->cancel_track(tracks[0]); });
    EXPECT_EQ(jobs()[0].status, ProcessorJobStatus::Error);

    // The retry's job of the one capability runs to its end and reaches the disk.
    fs::remove_all(document);
    EXPECT_EQ(data_of(call("processors:retry", args({tracks[0], "bpm-detect"}))), Value(nullptr));
    const auto results = results_once(tracks[0], 1);
    ASSERT_EQ(results.as_array().size(), 1u);
    EXPECT_EQ(results.as_array()[0].at("capability").as_string(), "bpm-detect");
    ASSERT_TRUE(quarn_test::eventually([&] {
        const auto now = jobs();
        return now.size() == 2 && now[1].status == ProcessorJobStatus::Done;
    }));
    // The refused end reached the disk with it.
    EXPECT_EQ(jobs()[0].status, ProcessorJobStatus::Error);
    const auto doc = quarn_json::parse(quarn_test::read_file(document));
    ASSERT_TRUE(doc);
    const auto& stored = doc->at("jobs").as_array();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].at("status").as_string(), "error");
    EXPECT_EQ(stored[0].at("error").at("message").as_string(), "Is a directory");
    EXPECT_EQ(stored[1].at("status").as_string(), "done");
}

TEST_F(ProcessorChannels, BenchmarksCompareProvidersOnAWavTrack) {
    keep_the_queue_busy();
    queue->mark_runtime_ready();
    wire(2);
    boot();
    const auto bench = [&](const std::string& track, const std::string& ids) {
        return call("processors:benchmark",
                    "[" + quarn_json::to_string(Value(quarn_json::String(track))) + "," + ids +
                        "]");
    };
    const std::string too_few = "choose at least two different installed providers to benchmark";
    // What is not an array is no ids; each element is the renderer's String() of it.
    for (const std::string& ids :
         {args({kDsp}), args({kDsp, kDsp}), std::string("null"), std::string("[]"),
          std::string(R"("vx.quarn.builtin.dsp")"), std::string(R"({"a":1})"),
          std::string(R"([["vx.quarn.builtin.dsp"],"vx.quarn.builtin.dsp"])")})
        EXPECT_EQ(error_of(bench(tracks[0], ids)), too_few) << ids;
    EXPECT_EQ(error_of(bench(tracks[0], "[1,2]")), "benchmark processor is unavailable: 1");
    EXPECT_EQ(error_of(bench(tracks[0], "[null,true]")),
              "benchmark processor is unavailable: null");
    // A track id that is not a text (null as the empty one) names no WAV track.
    for (const char* track : {"null", "5", "{}"})
        EXPECT_EQ(error_of(call("processors:benchmark",
                                std::string("[") + track + "," + args({kDsp, kMusicTempo}) + "]")),
                  "choose an available WAV track to benchmark")
            << track;
    EXPECT_EQ(error_of(bench(tracks[0], args({kDsp, "vx.nope"}))),
              "benchmark processor is unavailable: vx.nope");
    // Terms not acknowledged refuse the run like a default would be refused.
    EXPECT_EQ(error_of(bench(tracks[0], args({kDsp, kAubio}))),
              "processor acknowledgement is required before private evaluation");
    EXPECT_EQ(error_of(bench("no-such-track", args({kDsp, kMusicTempo}))),
              "choose an available WAV track to benchmark");
    auto store = rt.sync([&] { return runtime->host()->library()->store(); });
    ASSERT_TRUE(rt.sync([&] {
        return store->touch(tracks[1], [](quarn_library::store::TrackRecord& r) {
            r.format = "flac";
            return true;
        });
    }));
    EXPECT_EQ(error_of(bench(tracks[1], args({kDsp, kMusicTempo}))),
              "choose an available WAV track to benchmark");
    // Nothing of the refused runs was stored.
    EXPECT_EQ(data_of(call("processors:benchmarks")), json("[]"));
    EXPECT_TRUE(jobs().empty());

    const auto first = data_of(bench(tracks[0], args({kMusicTempo, kDsp})));
    const auto& run = first.as_object();
    EXPECT_EQ(run.at("trackId").as_string(), tracks[0]);
    EXPECT_EQ(run.at("sourceSha256").as_string(),
              quarn_storage::hash::sha256_hex(quarn_test::read_file(audio(tracks[0]))));
    ASSERT_EQ(run.at("providers").as_array().size(), 2u);
    EXPECT_EQ(run.at("providers").at(0).at("id").as_string(), kMusicTempo);
    EXPECT_EQ(run.at("providers").at(1).at("id").as_string(), kDsp);
    EXPECT_EQ(run.at("createdAt"), run.at("updatedAt"));
    const auto& run_jobs = run.at("jobs").as_array();
    ASSERT_EQ(run_jobs.size(), 2u);
    EXPECT_EQ(run_jobs[0].at("pluginId").as_string(), kMusicTempo);
    EXPECT_EQ(run_jobs[0].at("capabilities"), json(R"(["bpm-detect"])"));
    EXPECT_EQ(run_jobs[1].at("capabilities"), json(R"(["bpm-detect","key-detect"])"));
    for (const auto& job : run_jobs) {
        EXPECT_EQ(job.at("status").as_string(), "queued");
        EXPECT_EQ(job.at("benchmarkId"), run.at("id"));
    }
    // A later run lists first: it is made once the clock has passed the first one's time.
    const auto made = quarn_json::number_as_double(run.at("createdAt")).value_or(0);
    ASSERT_TRUE(quarn_test::eventually([&] {
        return std::chrono::duration<double, std::milli>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() >= made + 1;
    }));
    const auto second = data_of(bench(tracks[0], args({kDsp, kMusicTempo})));
    const auto listed = data_of(call("processors:benchmarks")).as_array();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("id"), second.at("id"));
    EXPECT_EQ(listed[1].at("id"), run.at("id"));
    EXPECT_EQ(jobs().size(), 4u);
    rt.sync([&] { return seam()->cancel_track(tracks[0]); });
}

} // namespace

} // namespace processors_test
