// The job client, the provider and the actions probe against the fake sidecar speaking the
// first-generation engine protocol, started as a real child process by a supervisor.
#include "quarn_contract/generation_evidence.hpp"
#include "quarn_engine_ace/actions_probe.hpp"
#include "quarn_engine_ace/driver.hpp"

#include "quarn_sidecar/supervisor.hpp"
#include "quarn_sidecar_test/support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace engine_test {

namespace {

using namespace quarn_engine_ace;
using namespace quarn_sidecar::testing;
using quarn_contract::engine::GenerateConfig;
using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_contract::engine::JobStatus;

constexpr std::string_view kPack = "vx.quarn.engine.acestep";

// The Core host as the driver sees it, over a real supervisor; its take sink stores takes in
// memory.
class MemoryHost final : public driver::AceHost, public quarn_engine_api::take_sink::TakeSink {
public:
    explicit MemoryHost(quarn_sidecar::supervisor::Supervisor& sup) : sup_(sup) {}

    std::optional<driver::ActiveEngine> active_engine() const override {
        if (!installed) return std::nullopt;
        return driver::ActiveEngine{std::string(kPack), "0.1.4"};
    }
    std::optional<driver::AceEngineHealth> health(std::string_view id) const override {
        auto all = sup_.health_all();
        auto it = all.find(std::string(id));
        if (it == all.end()) return std::nullopt;
        return driver::AceEngineHealth{it->second.port, it->second.running};
    }
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> sidecar_transport() const override {
        return sup_.transport();
    }
    boost::asio::awaitable<std::expected<std::string, std::string>>
    add_take(quarn_engine_api::take_sink::Take take) override {
        std::lock_guard lock(mutex);
        const std::string id = "track-" + take.job_id;
        tracks[id] = std::string(reinterpret_cast<const char*>(take.wav.data()), take.wav.size());
        durations[id] = take.facts.duration_sec.value();
        identities.push_back(take.engine);
        co_return id;
    }
    boost::asio::awaitable<std::expected<void, std::string>>
    save_preview(std::string, quarn_engine_api::take_sink::Bytes) override {
        ADD_FAILURE() << "the first-generation engine makes no preview";
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>>
    save_evidence(std::string track_id, client::EngineGenerationEvidence e) override {
        std::lock_guard lock(mutex);
        if (evidence_fails) co_return std::unexpected(std::string("disk full"));
        evidence[track_id] = std::move(e);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> discard(std::string track_id) override {
        std::lock_guard lock(mutex);
        tracks.erase(track_id);
        removed.push_back(track_id);
        co_return;
    }
    boost::asio::awaitable<std::expected<void, std::string>>
    record_prompt(std::string prompt) override {
        std::lock_guard lock(mutex);
        prompts.push_back(std::move(prompt));
        co_return std::expected<void, std::string>{};
    }

    bool installed = true;
    bool evidence_fails = false;
    std::mutex mutex;
    std::map<std::string, std::string> tracks;
    std::map<std::string, double> durations;
    std::map<std::string, client::EngineGenerationEvidence> evidence;
    std::vector<std::string> removed;
    std::vector<std::string> prompts;
    std::vector<client::GenerationEngineIdentity> identities;

private:
    quarn_sidecar::supervisor::Supervisor& sup_;
};

class AceEngineTest : public ::testing::Test {
protected:
    AceEngineTest() : pack(dir / "plugins", std::string(kPack), "0.1.4") {
        auto config = test_config(dir / "plugins", dir / "logs", rt.executor(), log);
        config.spawn_env.stderr_observers = slot;
        sup.emplace(quarn_sidecar::supervisor::Supervisor::create(std::move(config)));
        host = std::make_shared<MemoryHost>(*sup);
        // Fast polling; everything else as in production.
        auto deps = driver::AceCompatProvider::host_client_deps(
            host, host, std::make_shared<transport::SystemClock>(), rt.executor());
        deps.poll_interval_ms = 10;
        deps.lm_timeout_ms = 20'000;
        deps.synth_timeout_ms = 20'000;
        provider = driver::AceCompatProvider::with_client(
            host, host, std::make_shared<transport::SystemClock>(),
            std::make_shared<client::EngineClient>(std::move(deps)));
        std::weak_ptr<const driver::AceCompatProvider> weak = provider;
        slot->install([weak, this](std::string_view)
                          -> std::optional<quarn_sidecar::stderr_observer::LineObserver> {
            return [weak, this](const std::string& line) {
                if (auto p = weak.lock()) {
                    auto events = p->ingest_stderr_line(line);
                    std::lock_guard lock(progress_mutex);
                    progress_events += events.size();
                }
            };
        });
    }
    ~AceEngineTest() override {
        rt.sync([this] { return sup->stop_all(); });
    }

    void start(std::string modes) {
        std::error_code ec;
        fs::create_directories(dir / "ace", ec);
        auto started = rt.sync([&] {
            return sup->start(pack.manifest({"--ace", modes, "--ace-dir", (dir / "ace").string()}));
        });
        ASSERT_TRUE(started) << started.error().display();
    }

    std::vector<quarn_json::Value> requests() const {
        std::vector<quarn_json::Value> out;
        for (const auto& line : read_lines(dir / "ace" / "requests.jsonl"))
            out.push_back(*quarn_json::parse(line));
        return out;
    }

    GenerateRequest resolved(GenerateRequest request) {
        auto r = rt.sync([&] { return provider->resolve_queued_request(request); });
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : request;
    }

    static GenerateRequest simple() {
        GenerateRequest r;
        r.prompt = "  a warm piano ballad  ";
        r.duration_sec = quarn_json::Finite::or_zero(30);
        r.preset = "turbo-validated";
        return r;
    }

    JobState settle(const std::string& id) {
        auto s = rt.sync([&] { return provider->settled(id); });
        EXPECT_TRUE(s && *s);
        return s && *s ? **s : JobState{};
    }

    TempDir dir;
    TestRuntime rt;
    FakePack pack;
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<quarn_sidecar::stderr_observer::StderrObserverSlot> slot =
        std::make_shared<quarn_sidecar::stderr_observer::StderrObserverSlot>();
    std::optional<quarn_sidecar::supervisor::Supervisor> sup;
    std::shared_ptr<MemoryHost> host;
    std::shared_ptr<driver::AceCompatProvider> provider;
    std::mutex progress_mutex;
    std::size_t progress_events = 0;
};

TEST_F(AceEngineTest, TwoPhaseTakeStoresTheTrackWithItsEvidenceAndShowsLogProgress) {
    start("ok");
    auto info = rt.sync([&] { return provider->engine_info(); });
    ASSERT_TRUE(info);
    EXPECT_EQ(info->id, std::string(kPack));
    EXPECT_TRUE(info->running);
    ASSERT_EQ(info->profiles.size(), 4u);
    EXPECT_EQ(info->profiles[0].id, "turbo-validated");
    EXPECT_EQ(info->profiles[0].synth_model, "acestep-v15-turbo");
    EXPECT_EQ(info->profiles[2].synth_model, "acestep-v15-xl-turbo");
    ASSERT_TRUE(info->capabilities);
    EXPECT_FALSE(info->runtime_error);

    const auto request = resolved(simple());
    EXPECT_EQ(request.prompt, "a warm piano ballad");
    ASSERT_TRUE(request.seed && request.config && request.config->lm_seed);
    // Hold the job until the log lines have reached its progress.
    std::ofstream(dir / "ace" / "hold") << "";
    auto id = provider->start_generate(request, std::nullopt);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(provider->start_generate(request, std::nullopt).error(),
              "the engine already has an active job");
    // The log lines reach the progress one at a time: wait for the last one the test reads.
    ASSERT_TRUE(eventually([&] {
        auto s = provider->job_state(*id);
        if (!s || !s->extra.contains("generationProgress")) return false;
        const auto& progress = s->extra.at("generationProgress").as_object();
        return progress.contains("plan") && progress.contains("codes");
    }));
    auto live = provider->job_state(*id);
    const auto& digest = live->extra.at("generationProgress").as_object();
    EXPECT_EQ(digest.at("plan").at("caption").as_string(), "A warm piano ballad");
    EXPECT_EQ(digest.at("codes").as_uint64(), 150u);
    fs::remove(dir / "ace" / "hold");

    const auto done = settle(*id);
    ASSERT_EQ(done.status, JobStatus::Done) << (done.error ? done.error->message : "");
    EXPECT_DOUBLE_EQ(done.progress.value(), 1.0);
    const std::string track = "track-" + *id;
    EXPECT_EQ(done.result->track_id, track);
    EXPECT_EQ(done.result->format, "wav");
    std::lock_guard lock(host->mutex);
    ASSERT_TRUE(host->tracks.count(track));
    // The WAV was cut at its declared length: the closing delimiter and trailing bytes are gone.
    EXPECT_EQ(host->tracks[track].size(), 44u + 192'000u);
    EXPECT_DOUBLE_EQ(host->durations[track], 1.0);
    EXPECT_EQ(host->identities.at(0).version, "0.1.4");
    EXPECT_EQ(host->prompts,
              std::vector<std::string>({"a warm piano ballad", "a warm piano ballad"}));
    const auto& e = host->evidence.at(track);
    ASSERT_EQ(e.phases.size(), 3u);
    EXPECT_EQ(e.phases[0].engine_job_id, "lm/1&x");
    EXPECT_EQ(e.phases[1].engine_job_id, "synth/2&x");
    EXPECT_EQ(e.effective_request.at("lm_mode").as_string(), "generate");
    EXPECT_EQ(e.effective_request.at("lyrics").as_string(), "[Instrumental]");
    ASSERT_FALSE(e.resolved_synth_text.empty());
    auto synth = quarn_json::parse(e.resolved_synth_text);
    EXPECT_EQ(synth->at(0).at("output_format").as_string(), "wav32");
    EXPECT_EQ(synth->at(0).at("synth_model").as_string(), "acestep-v15-turbo");
    // The engine ids went out percent-encoded.
    bool polled = false;
    for (const auto& r : requests())
        polled |= r.at("target").as_string() == "/job?id=synth%2F2%26x&result=1";
    EXPECT_TRUE(polled);
}

TEST_F(AceEngineTest, BlindPairRunsTheCandidateOnTheControlsBlueprint) {
    start("ok");
    quarn_engine_api::provider::ComparisonVariant variant;
    variant.profile_id = "sft-experiment";
    auto pair = rt.sync([&] { return provider->resolve_comparison_pair(simple(), variant); });
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(pair->candidate.config->synth_model, "acestep-v15-sft");
    EXPECT_EQ(pair->candidate.seed, pair->control.seed);
    auto a = provider->start_generate(pair->control, std::nullopt);
    ASSERT_TRUE(a);
    ASSERT_EQ(settle(*a).status, JobStatus::Done);
    auto blueprint = provider->blueprint(*a);
    ASSERT_TRUE(blueprint);
    EXPECT_TRUE(provider->valid_blueprint(*blueprint));
    auto b = provider->start_generate(pair->candidate, blueprint);
    ASSERT_TRUE(b);
    ASSERT_EQ(settle(*b).status, JobStatus::Done);
    EXPECT_EQ(provider->blueprint(*b), blueprint);
    int lm_posts = 0;
    std::vector<std::string> synth_models;
    for (const auto& r : requests()) {
        if (r.at("method").as_string() != "POST") continue;
        if (r.at("target").as_string() == "/lm") ++lm_posts;
        if (r.at("target").as_string() == "/synth") {
            auto body = quarn_json::parse(r.at("body").as_string());
            EXPECT_EQ(body->at(0).at("audio_codes").as_string(),
                      "<|audio_code_1|><|audio_code_2|>");
            synth_models.emplace_back(body->at(0).at("synth_model").as_string());
        }
    }
    EXPECT_EQ(lm_posts, 1) << "the candidate reuses the control's LM result";
    EXPECT_EQ(synth_models, (std::vector<std::string>{"acestep-v15-turbo", "acestep-v15-sft"}));
}

TEST_F(AceEngineTest, EngineFaultsEndTheJobWithTheirErrors) {
    struct Case {
        const char* modes;
        const char* code;
        const char* message_start;
    };
    const Case cases[] = {
        {"lm500", "post_failed", "/lm -> HTTP 500"},
        {"noid", "no_job_id", "response carried no job id"},
        {"failed", "job_failed", "lm job FAILED"},
        {"noaudio", "no_audio", "no audio/wav part in the /synth response"},
        {"short", "bad_wav", "truncated_container: "},
        {"lf", "", ""},
        // Death mid-job: the status poll of the synthesis job finds no engine any more.
        {"crash", "engine_error", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modes);
        rt.sync([this] { return sup->stop_all(); });
        fs::remove_all(dir / "ace");
        start(c.modes);
        auto id = provider->start_generate(resolved(simple()), std::nullopt);
        ASSERT_TRUE(id) << id.error();
        const auto s = settle(*id);
        if (std::string_view(c.code).empty()) {
            EXPECT_EQ(s.status, JobStatus::Done);
            continue;
        }
        ASSERT_EQ(s.status, JobStatus::Error);
        EXPECT_EQ(s.error->code, c.code) << s.error->message;
        EXPECT_TRUE(s.error->message.starts_with(c.message_start)) << s.error->message;
    }
}

TEST_F(AceEngineTest, CancelAndAbortEndAJobThatNeverFinishes) {
    start("hang");
    auto id = provider->start_generate(resolved(simple()), std::nullopt);
    ASSERT_TRUE(id);
    // Cancelled while it polls, so that the engine knows the job and is told to stop it.
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : requests())
            if (r.at("target").as_string() == "/job?id=lm%2F1%26x") return true;
        return false;
    }));
    rt.sync([&] { return provider->cancel_direct(*id); });
    auto s = settle(*id);
    ASSERT_EQ(s.status, JobStatus::Error);
    EXPECT_EQ(s.error->code, "job_cancelled");
    EXPECT_EQ(s.error->message, "generation stopped");
    EXPECT_DOUBLE_EQ(s.progress.value(), 0.1);
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : requests())
            if (r.at("target").as_string() == "/job?id=lm%2F1%26x&cancel=1") return true;
        return false;
    }));

    auto second = provider->start_generate(resolved(simple()), std::nullopt);
    ASSERT_TRUE(second) << second.error();
    auto aborted =
        rt.sync([&] { return provider->abort_active("sidecar_exited", "the engine stopped"); });
    ASSERT_TRUE(aborted && *aborted);
    EXPECT_EQ(**aborted, *second);
    s = settle(*second);
    EXPECT_EQ(s.error->code, "sidecar_exited");
    EXPECT_EQ(s.error->message, "the engine stopped");
    auto none = rt.sync([&] { return provider->abort_active("x", "y"); });
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(AceEngineTest, AStoredTrackIsTakenBackWhenItsEvidenceCannotBeStored) {
    start("ok");
    host->evidence_fails = true;
    auto id = provider->start_generate(resolved(simple()), std::nullopt);
    ASSERT_TRUE(id);
    auto s = settle(*id);
    ASSERT_EQ(s.status, JobStatus::Error);
    EXPECT_EQ(s.error->code, "engine_error");
    EXPECT_EQ(s.error->message, "disk full");
    std::lock_guard lock(host->mutex);
    EXPECT_TRUE(host->tracks.empty());
    EXPECT_EQ(host->removed, std::vector<std::string>{"track-" + *id});
}

TEST_F(AceEngineTest, EngineInfoShowsWhyTheDocumentIsRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"props-type", "engine /props did not return JSON"},
        {"props-big", "engine /props response is too large"},
        {"props-solver", "default.solver is invalid"},
    };
    for (const auto& [modes, message] : cases) {
        SCOPED_TRACE(modes);
        rt.sync([this] { return sup->stop_all(); });
        start(modes);
        auto info = rt.sync([&] { return provider->engine_info(); });
        ASSERT_TRUE(info);
        EXPECT_TRUE(info->running);
        EXPECT_EQ(info->runtime_error, std::string(message));
        EXPECT_TRUE(info->profiles.empty());
    }
    host->installed = false;
    auto none = rt.sync([&] { return provider->engine_info(); });
    EXPECT_FALSE(none->id);
    EXPECT_EQ(provider->start_generate(simple(), std::nullopt).error(),
              "generation request seeds were not resolved");
    auto refused = rt.sync([&] { return provider->resolve_queued_request(simple()); });
    EXPECT_EQ(refused.error().message, "no engine installed — install the engine pack first");
}

TEST_F(AceEngineTest, ActionsProbeMeasuresTheRepaintAndStoresItsVerdict) {
    for (const auto* modes : {"ok", "probe-short"}) {
        SCOPED_TRACE(modes);
        rt.sync([this] { return sup->stop_all(); });
        start(modes);
        auto store = std::make_shared<actions_probe::FsProbeStore>(dir / "probe");
        actions_probe::ActionsProbeDeps deps{
            std::string(kPack), "0.1.4",
            transport::EngineSidecar::bound(sup->transport(), std::string(kPack)),
            std::make_shared<transport::SystemClock>(), store};
        auto run = rt.sync([&] { return actions_probe::run_actions_probe(deps); });
        ASSERT_TRUE(run) << run.error().message;
        const bool ok = std::string_view(modes) == "ok";
        EXPECT_EQ(run->passed, ok);
        EXPECT_DOUBLE_EQ(run->output_sec.value(), ok ? 10.0 : 8.4);
        if (!ok) {
            EXPECT_NE(run->note.find("got 8.40s"), std::string::npos) << run->note;
        }
        auto back = rt.sync([&] { return store->read_evidence(); });
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *run);
        EXPECT_EQ(fs::file_size(store->media_path(false)), 1'152'044u);
        fs::remove(store->media_path(true));
        auto without = rt.sync([&] { return store->read_evidence(); });
        ASSERT_TRUE(without);
        EXPECT_FALSE(without->media_available);
    }
}

} // namespace

} // namespace engine_test
