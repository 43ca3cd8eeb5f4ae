// The stem channels over a real Core server: the Core host's own library with tracks on disk, the
// stems service the boot starts over the real plug-in store, and separator packs whose program is
// the fake separator (a real child process speaking the separator protocol). Splits are watched
// through "stems:track" until their set is promoted; cancels, removals, settings and every refusal
// are checked against the replies, "stem-jobs.json" and the stems folders on disk.
#include "quarn_core/wiring/stems.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/stems.hpp"
#include "quarn_core/wiring/queue.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_sidecar_test/idle_deps.hpp"
#include "wiring_support.hpp"

#include "quarn_async/watch.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/blocked_write.hpp"
#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace stems_test {

namespace {

namespace fs = std::filesystem;
namespace co = quarn_sidecar::coordinator;
using quarn_wiring_test::data_of;
using quarn_wiring_test::error_of;
using quarn_wiring_test::kNonTextIds;
using quarn_wiring_test::with_value;

constexpr std::string_view kNoSeparator =
    "No stem separator is installed. Install one from Plugins.";
constexpr std::string_view kUnavailable = "stem set is unavailable";

quarn_json::Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : quarn_json::Value(nullptr);
}

using quarn_sidecar::testing::IdleDeps;

// One second of a 16-bit stereo tone at 44.1 kHz.
std::string tone_wav() {
    namespace wav = quarn_test::wav;
    constexpr std::uint32_t rate = 44100;
    return wav::file(
        {wav::kPcm, 2, rate, 16}, wav::frames<std::int16_t>(rate, 2, [](std::uint64_t f) {
            return std::lround(0.4 * std::sin(2 * M_PI * 220.0 * static_cast<double>(f) / rate) *
                               32767);
        }));
}

class StemChannels : public quarn_core::host::testing::HostFixture {
protected:
    StemChannels() {
        queue->coord = co::ResourceCoordinator::create(gpu, rt.executor());
        queue->mark_runtime_ready();
    }
    // A test that stops while it holds the processor must not leave its split waiting for ever.
    ~StemChannels() override { gpu->release(); }

    // A separator pack run by the fake separator in `mode`, with more of its options.
    void install(const std::string& id, const std::string& mode,
                 const std::vector<std::string>& more = {}) {
        const auto version_dir = plugins() / id / "1.0.0";
        fs::create_directories(version_dir / "bin");
        std::string args = R"("--separator",")" + mode + R"(")";
        for (const auto& a : more)
            args += R"(,")" + a + R"(")";
        std::ofstream(version_dir / "manifest.json")
            << R"({"id":")" << id << R"(","name":"Splitter )" << id
            << R"(","version":"1.0.0","kind":"processor","hostMinVersion":"0.1.0",)"
               R"("platforms":["linux"],"capabilities":["stem-split"],"assets":[],)"
               R"("license":"MIT","author":{"name":"A"},"executable":{"bin":"bin/fake","args":[)"
            << args << "]}}";
        fs::create_symlink(quarn_sidecar::testing::fake_sidecar(), version_dir / "bin" / "fake");
        std::ofstream(plugins() / id / "current.txt") << "1.0.0\n";
    }

    // The runtime with the real stems starter, `count` loose WAV files adopted as tracks, and the
    // stem channels registered; not booted yet.
    void wire(std::size_t count = 1) {
        auto o = options();
        o.services.media = quarn_core::host::media::services();
        o.services.stems = starter;
        auto made = quarn_core::host::process::EngineRuntime::build(
            std::move(o), quarn_core::events::EventBus(), rt.executor());
        ASSERT_TRUE(made) << made.error().display();
        runtime = *made;
        runtimes.push_back(runtime);
        hosts.push_back(runtime->host());
        starter->bind(runtime->host(), runtime->queue());
        auto library = runtime->host()->library();
        const auto root = library->tracks_root();
        fs::create_directories(root);
        for (std::size_t i = 0; i < count; ++i)
            quarn_test::write_file(root / ("take-" + std::to_string(i) + ".wav"), tone_wav());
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
        ASSERT_TRUE(deps.track_library);
        auto registered = quarn_core::wiring::stems::register_from(core.registry(), deps);
        ASSERT_TRUE(registered) << registered.error().display();
    }

    void boot() {
        auto r = runtime;
        rt.sync([r] { return r->boot(); });
        ASSERT_TRUE(runtime->host()->stems->get());
    }

    std::shared_ptr<quarn_core::host::stems::CoreStems> service() const {
        return std::dynamic_pointer_cast<quarn_core::host::stems::CoreStems>(
            runtime->host()->stems->get());
    }

    // The track's folder, as the library places its audio.
    fs::path folder(const std::string& track) {
        auto library = runtime->host()->library();
        auto file = rt.sync([&] { return library->track_audio_file(track); });
        EXPECT_TRUE(file) << file.error().display();
        return file ? file->parent_path() : fs::path();
    }

    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        return core.call(channel, args);
    }
    static std::string args(std::initializer_list<std::string> texts) {
        std::string out = "[";
        for (const auto& t : texts)
            out += (out.size() > 1 ? "," : "") +
                   quarn_json::to_string(quarn_json::Value(quarn_json::String(t)));
        return out + "]";
    }

    // The job of the track's view; null when it has none.
    quarn_json::Value job_of(const quarn_json::Value& view) {
        const auto* job = view.as_object().if_contains("job");
        return job ? *job : quarn_json::Value(nullptr);
    }
    static std::string status_of(const quarn_json::Value& job) {
        const auto* o = job.if_object();
        const auto* status = o ? o->if_contains("status") : nullptr;
        if (!status || !status->is_string()) {
            ADD_FAILURE() << "not a job: " << quarn_json::to_string(job);
            return {};
        }
        return std::string(status->as_string());
    }

    // Polls "stems:track" as the stems panel does (the channels publish no event) until the job
    // has the status; the statuses seen on the way, in order of first appearance.
    std::vector<std::string> watch_until(const std::string& track, const std::string& status) {
        std::vector<std::string> seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const auto job = job_of(data_of(call("stems:track", args({track}))));
            if (!job.is_null()) {
                const auto now = status_of(job);
                if (seen.empty() || seen.back() != now) seen.push_back(now);
                if (now == status) return seen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << track << " never reached " << status;
        return seen;
    }

    quarn_json::Value stored_jobs() const {
        auto doc = quarn_json::parse(quarn_test::read_file(data() / "stem-jobs.json"));
        EXPECT_TRUE(doc);
        return doc ? doc->as_object().at("jobs") : quarn_json::Value(nullptr);
    }

    // The call as the registry runs it for a caller that came with the agent token.
    std::string agent_error(const std::string& channel, const std::string& arguments) {
        quarn_core::registry::CallContext ctx;
        ctx.channel = channel;
        ctx.caller = quarn_core::registry::CallerKind::Agent;
        auto parsed = quarn_json::parse(arguments);
        quarn_core::registry::Args values(parsed->as_array());
        auto outcome = core.rt.run([&] { return core.registry().dispatch(ctx, values); });
        const auto* error = std::get_if<quarn_core::registry::HandlerError>(&outcome);
        return error ? error->message : std::string("(no error)");
    }

    std::shared_ptr<IdleDeps> gpu = std::make_shared<IdleDeps>();
    quarn_wiring_test::CoreServer core;
    std::shared_ptr<quarn_core::host::stems::Starter> starter =
        std::make_shared<quarn_core::host::stems::Starter>(rt.executor());
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::vector<std::string> tracks;
};

TEST_F(StemChannels, EveryChannelWaitsForTheBoot) {
    install("vx.split", "ok");
    wire();
    const std::vector<std::pair<std::string, std::string>> calls{
        {"stems:snapshot", "[]"},
        {"stems:set-settings", R"([{"backend":"cpu"}])"},
        {"stems:track", args({tracks[0]})},
        {"stems:split", args({tracks[0]})},
        {"stems:cancel", args({tracks[0]})},
        {"stems:remove", args({tracks[0], "set1"})},
    };
    for (const auto& [channel, arguments] : calls)
        EXPECT_EQ(error_of(call(channel, arguments)), "stems are not initialized") << channel;
    // Nothing was stored by the refused calls.
    EXPECT_FALSE(fs::exists(data() / "stem-jobs.json"));
    boot();
    const auto snapshot = data_of(call("stems:snapshot"));
    EXPECT_EQ(snapshot.as_object().at("settings"), json(R"({"backend":"auto"})"));
    const auto& providers = snapshot.as_object().at("providers").as_array();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].as_object().at("id").as_string(), "vx.split");
    EXPECT_EQ(providers[0].as_object().at("model").as_string(), "htdemucs");
    EXPECT_TRUE(providers[0].as_object().at("ready").as_bool());
    EXPECT_EQ(data_of(call("stems:track", args({tracks[0]}))), json(R"({"sets":[]})"));
}

TEST_F(StemChannels, ASplitIsWatchedUntilItsSetIsListedAndRemoved) {
    install("vx.split", "ok");
    wire();
    boot();
    const auto& track = tracks[0];
    // The answer is the job as it stands once queued; with the processor held it cannot have
    // started yet.
    gpu->hold();
    const auto queued = data_of(call("stems:split", args({track})));
    const auto job = job_of(queued);
    ASSERT_TRUE(job.is_object());
    const auto& j = job.as_object();
    EXPECT_EQ(j.at("trackId").as_string(), track);
    EXPECT_EQ(j.at("providerId").as_string(), "vx.split");
    EXPECT_EQ(j.at("providerName").as_string(), "Splitter vx.split");
    EXPECT_EQ(j.at("backend").as_string(), "auto");
    EXPECT_EQ(j.at("status").as_string(), "queued");
    EXPECT_EQ(j.at("stage").as_string(), "queued");
    EXPECT_EQ(quarn_json::number_as_double(j.at("progress")), 0.0);
    EXPECT_EQ(j.at("id").as_string().size(), 32u);
    EXPECT_FALSE(j.contains("error"));
    EXPECT_TRUE(queued.as_object().at("sets").as_array().empty());
    // The queued job reached the disk with the audio's digest.
    const auto stored = stored_jobs().as_array();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].as_object().at("sourceSha256").as_string(),
              quarn_storage::hash::sha256_hex(quarn_test::read_file(folder(track) / "audio.wav")));
    EXPECT_EQ(status_of(job_of(data_of(call("stems:track", args({track}))))), "queued");
    gpu->release();

    // The runner's progress shows through the track view until the set is promoted.
    const auto seen = watch_until(track, "done");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "running"), seen.end());
    const auto view = data_of(call("stems:track", args({track})));
    const auto& sets = view.as_object().at("sets").as_array();
    ASSERT_EQ(sets.size(), 1u);
    const auto set_id = std::string(sets[0].as_object().at("id").as_string());
    EXPECT_EQ(set_id, j.at("id").as_string());
    EXPECT_EQ(sets[0].as_object().at("stems").as_array().size(), 4u);
    EXPECT_EQ(quarn_json::number_as_double(job_of(view).as_object().at("progress")), 1.0);
    ASSERT_TRUE(fs::is_directory(folder(track) / "stems" / set_id));

    // A finished job does not block a new split, which gets a new id; stop it again.
    const auto again = job_of(data_of(call("stems:split", args({track}))));
    EXPECT_NE(again.as_object().at("id"), j.at("id"));
    watch_until(track, "done");
    ASSERT_EQ(data_of(call("stems:track", args({track}))).as_object().at("sets").as_array().size(),
              2u);

    // Set ids that break the rule delete nothing.
    const std::string too_long(65, 'a');
    for (const std::string& bad : {std::string("../") + set_id, set_id + "/..", std::string("."),
                                   too_long, std::string(".staging"), std::string()})
        EXPECT_EQ(error_of(call("stems:remove", args({track, bad}))), kUnavailable) << bad;
    EXPECT_EQ(error_of(call("stems:remove", args({"no-such-track", set_id}))), kUnavailable);
    // An id that is not a text is the empty one, which names no track and no set.
    const std::string track_text =
        quarn_json::to_string(quarn_json::Value(quarn_json::String(track)));
    const std::string set_text =
        quarn_json::to_string(quarn_json::Value(quarn_json::String(set_id)));
    for (const auto& bad : kNonTextIds) {
        const std::string wrong = bad.json.empty() ? "null" : std::string(bad.json);
        for (const std::string& arguments :
             {with_value("[@]", bad.json), "[" + wrong + "," + set_text + "]",
              "[" + track_text + "," + wrong + "]", "[" + track_text + "]"})
            EXPECT_EQ(error_of(call("stems:remove", arguments)), kUnavailable) << arguments;
    }
    EXPECT_TRUE(fs::is_directory(folder(track) / "stems" / set_id));

    const auto after = data_of(call("stems:remove", args({track, set_id})));
    const auto& left = after.as_object().at("sets").as_array();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0].as_object().at("id").as_string(), set_id);
    EXPECT_FALSE(fs::exists(folder(track) / "stems" / set_id));
    EXPECT_TRUE(fs::exists(folder(track) / "audio.wav"));
    // The job records stay; the record went with the folder, so a second removal is refused.
    EXPECT_EQ(stored_jobs().as_array().size(), 2u);
    EXPECT_EQ(error_of(call("stems:remove", args({track, set_id}))), kUnavailable);
}

TEST_F(StemChannels, CancelEndsAQueuedJobAtOnceAndARunningOneWhenTheRunnerLetsGo) {
    install("vx.split", "never-finish");
    wire(2);
    boot();
    const auto& running = tracks[0];
    const auto& waiting = tracks[1];
    ASSERT_TRUE(job_of(data_of(call("stems:split", args({running})))).is_object());
    // The runner takes one job at a time: the second track's job stays queued.
    const auto second = job_of(data_of(call("stems:split", args({waiting}))));
    EXPECT_EQ(status_of(second), "queued");
    watch_until(running, "running");
    // A split while a job is pending answers that job.
    const auto running_job = job_of(data_of(call("stems:track", args({running}))));
    const auto same = job_of(data_of(call("stems:split", args({running}))));
    EXPECT_EQ(same.as_object().at("id"), running_job.as_object().at("id"));
    EXPECT_EQ(stored_jobs().as_array().size(), 2u);

    const auto cancelled_queued = job_of(data_of(call("stems:cancel", args({waiting}))));
    EXPECT_EQ(status_of(cancelled_queued), "cancelled");
    EXPECT_EQ(cancelled_queued.as_object().at("stage").as_string(), "queued");
    // The running job's cancel replies only once the runner has stopped it.
    const auto cancelled_running = job_of(data_of(call("stems:cancel", args({running}))));
    EXPECT_EQ(status_of(cancelled_running), "cancelled");
    EXPECT_FALSE(service()->job_running_on("vx.split"));
    const auto jobs = stored_jobs();
    for (const auto& job : jobs.as_array())
        EXPECT_EQ(status_of(job), "cancelled");
    EXPECT_FALSE(fs::exists(folder(running) / "stems" / ".staging" /
                            std::string(cancelled_running.as_object().at("id").as_string())));
    // A final job, or none at all, is left as it is.
    EXPECT_EQ(job_of(data_of(call("stems:cancel", args({running})))), cancelled_running);
    EXPECT_EQ(data_of(call("stems:cancel", args({"no-such-track"}))), json(R"({"sets":[]})"));
    // A cancelled job does not block a new split.
    const auto fresh = job_of(data_of(call("stems:split", args({waiting}))));
    EXPECT_NE(fresh.as_object().at("id"), cancelled_queued.as_object().at("id"));
    EXPECT_EQ(status_of(data_of(call("stems:cancel", args({waiting}))).as_object().at("job")),
              "cancelled");
}

TEST_F(StemChannels, SettingsPatches) {
    install("vx.split", "ok");
    wire();
    boot();
    const auto settings = [&] {
        return data_of(call("stems:snapshot")).as_object().at("settings");
    };
    struct Case {
        const char* patch;
        const char* settings;
    };
    // A surrogate pair straddling unit 128 is left out whole.
    const std::string long_id = std::string(127, 'p') + "\xF0\x9F\x8E\xB5" + "tail";
    const std::vector<Case> cases{
        {R"({"backend":"gpu"})", R"({"backend":"gpu"})"},
        {R"({"defaultProvider":"vx.absent","x":1})",
         R"({"defaultProvider":"vx.absent","backend":"gpu"})"},
        {R"({"backend":"cpu"})", R"({"defaultProvider":"vx.absent","backend":"cpu"})"},
        {R"({"defaultProvider":null})", R"({"backend":"cpu"})"},
        {R"({"defaultProvider":"vx.split"})", R"({"defaultProvider":"vx.split","backend":"cpu"})"},
        {R"({"defaultProvider":""})", R"({"backend":"cpu"})"},
        {R"({"defaultProvider":"vx.split"})", R"({"defaultProvider":"vx.split","backend":"cpu"})"},
        {R"({"defaultProvider":null,"backend":"auto"})", R"({"backend":"auto"})"},
    };
    for (const auto& c : cases) {
        const auto reply = data_of(call("stems:set-settings", std::string("[") + c.patch + "]"));
        EXPECT_EQ(reply.as_object().at("settings"), json(c.settings)) << c.patch;
        EXPECT_EQ(reply.as_object().at("providers").as_array().size(), 1u) << c.patch;
        EXPECT_EQ(settings(), json(c.settings)) << c.patch;
    }
    // A patch of the wrong shape is refused and changes nothing.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"backend":1})", "backend is invalid"},
        {R"({"backend":"quantum"})", "backend is invalid"},
        {R"({"backend":"GPU"})", "backend is invalid"},
        {R"("cpu")", "patch is invalid"},
        {"null", "patch is invalid"},
        {R"({"defaultProvider":7,"backend":"cpu"})", "defaultProvider is invalid"},
    };
    for (const auto& [patch, text] : refused) {
        EXPECT_EQ(error_of(call("stems:set-settings", std::string("[") + patch + "]")), text)
            << patch;
        EXPECT_EQ(settings(), json(R"({"backend":"auto"})")) << patch;
    }
    // The settings reached "stem-jobs.json".
    auto doc = quarn_json::parse(quarn_test::read_file(data() / "stem-jobs.json"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->as_object().at("settings"), json(R"({"backend":"auto"})"));

    const auto cut = data_of(
        call("stems:set-settings",
             R"([{"defaultProvider":)" +
                 quarn_json::to_string(quarn_json::Value(quarn_json::String(long_id))) + "}]"));
    EXPECT_EQ(cut.as_object().at("settings").as_object().at("defaultProvider").as_string(),
              std::string(127, 'p'));
}

// A change whose write does not reach the disk answers the failing step's error: the settings
// are then the ones the disk holds, and a job whose move was not written is never shown in a
// state the disk does not have: it ends, saying why.
TEST_F(StemChannels, AChangeWhoseWriteFailsLeavesWhatTheDiskHolds) {
    install("vx.split", "ok");
    wire(3);
    boot();
    const fs::path document = data() / "stem-jobs.json";
    const auto settings = [&] {
        return data_of(call("stems:snapshot")).as_object().at("settings");
    };
    // With the processor held the first track's job waits for it and the third's behind it.
    gpu->hold();
    ASSERT_EQ(status_of(job_of(data_of(call("stems:split", args({tracks[0]}))))), "queued");
    ASSERT_EQ(status_of(job_of(data_of(call("stems:split", args({tracks[2]}))))), "queued");
    const std::string stored = quarn_test::read_file(document);
    const auto before = settings();
    const auto blocked_call = [&](const std::string& channel, const std::string& arguments) {
        quarn_test::BlockedWrite blocked(document);
        auto reply = call(channel, arguments);
        EXPECT_TRUE(blocked.reached()) << channel;
        fs::remove_all(document);
        quarn_test::write_file(document, stored);
        return reply;
    };

    EXPECT_EQ(error_of(blocked_call("stems:set-settings",
                                    R"([{"backend":"cpu","defaultProvider":"vx.split"}])")),
              "Is a directory");
    EXPECT_EQ(settings(), before);

    EXPECT_EQ(error_of(blocked_call("stems:split", args({tracks[1]}))), "Is a directory");
    const auto never_queued = job_of(data_of(call("stems:track", args({tracks[1]}))));
    EXPECT_EQ(status_of(never_queued), "error");
    EXPECT_EQ(never_queued.as_object().at("error").as_string(), "Is a directory");

    // A cancel that was not written is not shown: the job ends, saying why, and is not run.
    const auto not_cancelled = job_of(data_of(blocked_call("stems:cancel", args({tracks[2]}))));
    EXPECT_EQ(status_of(not_cancelled), "error");
    EXPECT_EQ(not_cancelled.as_object().at("error").as_string(), "Is a directory");
    EXPECT_EQ(quarn_test::read_file(document), stored);

    // The disk kept its two queued jobs and nothing else was held over them: the next changes
    // write themselves alone.
    gpu->release();
    EXPECT_EQ(status_of(job_of(data_of(call("stems:cancel", args({tracks[0]}))))), "cancelled");
    data_of(call("stems:set-settings", R"([{"backend":"gpu"}])"));
    const auto doc = quarn_json::parse(quarn_test::read_file(document));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->as_object().at("settings"), json(R"({"backend":"gpu"})"));
    const auto& jobs = doc->as_object().at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].at("trackId").as_string(), tracks[2]);
    EXPECT_EQ(status_of(jobs[0]), "queued");
    EXPECT_EQ(jobs[1].at("trackId").as_string(), tracks[0]);
    EXPECT_EQ(status_of(jobs[1]), "cancelled");
}

TEST_F(StemChannels, TheSeparatorOfASplit) {
    // Two ready separators: "vx.a" with another model, "vx.b" with htdemucs; "vx.down" answers
    // its health check without a model, so it is never ready.
    install("vx.a", "never-finish", {"--separator-model", "htdemucs_6s"});
    install("vx.b", "never-finish");
    install("vx.down", "not-v2");
    wire(4);
    boot();
    // A track the library does not have has no audio, and a track argument that is not a text is
    // the empty id, which names none; an agent is refused before anything is looked at.
    EXPECT_EQ(error_of(call("stems:split", args({"no-such-track"}))),
              "The track audio is unavailable.");
    for (const auto& bad : kNonTextIds)
        EXPECT_EQ(error_of(call("stems:split", with_value("[@]", bad.json))),
                  "The track audio is unavailable.")
            << bad.json;
    EXPECT_EQ(agent_error("stems:split", args({tracks[3]})),
              quarn_core::wiring::queue::kAgentWritesOff);
    EXPECT_FALSE(fs::exists(data() / "stem-jobs.json"));
    const auto provider_of = [&](const std::string& track, std::optional<std::string> named) {
        const auto reply = call("stems:split", named ? args({track, *named}) : args({track}));
        const auto job = job_of(data_of(reply));
        return job.is_object() ? std::string(job.as_object().at("providerId").as_string())
                               : std::string();
    };
    // No default: the first ready separator with model "htdemucs".
    EXPECT_EQ(provider_of(tracks[0], std::nullopt), "vx.b");
    // A named ready separator is used, whatever the default.
    EXPECT_EQ(provider_of(tracks[1], std::string("vx.a")), "vx.a");
    // A configured default that is ready comes first; an empty name is no name.
    data_of(call("stems:set-settings", R"([{"defaultProvider":"vx.a"}])"));
    EXPECT_EQ(provider_of(tracks[2], std::string("")), "vx.a");
    // Naming a separator that is not installed, or not ready, fails though others are ready.
    for (const std::string named : {"vx.absent", "vx.down", "VX.A"})
        EXPECT_EQ(error_of(call("stems:split", args({tracks[3], named}))), kNoSeparator) << named;
    EXPECT_EQ(stored_jobs().as_array().size(), 3u);
    // The plug-in store changing the chosen separator holds the split back.
    service()->mark_changing("vx.b");
    EXPECT_EQ(error_of(call("stems:split", args({tracks[3], "vx.b"}))),
              "That stem separator is being updated. Try again shortly.");
    service()->unmark("vx.b");
    EXPECT_EQ(stored_jobs().as_array().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        data_of(call("stems:cancel", args({tracks[i]})));
}

TEST_F(StemChannels, WithoutASeparatorNothingIsSplit) {
    wire();
    boot();
    EXPECT_EQ(error_of(call("stems:split", args({tracks[0]}))), kNoSeparator);
    EXPECT_EQ(error_of(call("stems:split", args({tracks[0], "vx.any"}))), kNoSeparator);
    EXPECT_FALSE(service()->host()->job(tracks[0]));
    EXPECT_TRUE(!fs::exists(data() / "stem-jobs.json") || stored_jobs().as_array().empty());
    EXPECT_EQ(data_of(call("stems:snapshot")).as_object().at("providers"), json("[]"));
    // A track the library does not have has no sets and no job; a missing or non-text track
    // argument is refused.
    EXPECT_EQ(data_of(call("stems:track", R"(["no-such-track"])")), json(R"({"sets":[]})"));
    for (const char* arguments : {"[]", "[null]", "[5]", R"([["x"]])"})
        EXPECT_EQ(error_of(call("stems:track", arguments)), "trackId is invalid") << arguments;
}

} // namespace

} // namespace stems_test
