// The host's track library and engine seams: the library opened over the heavy-data root with
// the Core's library host (processors and stems reached through late-bound slots), the handles
// and seams the channels and the queue host are built from, the driver factory and the
// derived-take engine.
#include "quarn_host_test/support.hpp"

#include "quarn_core/host/derive.hpp"
#include "quarn_core/host/desktop.hpp"
#include "quarn_core/host/engine_seams.hpp"
#include "quarn_core/host/lifecycle.hpp"

#include "quarn_core/host/vexlo_setup.hpp"
#include "quarn_library/external_analysis.hpp"
#include "quarn_library/external_analysis_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "quarn_test/support.hpp"
#include "quarn_test/wav.hpp"

namespace quarn_core::host::testing::library_seams_test {
namespace {

using quarn_contract::processors::DetectedTrackFacts;
using quarn_contract::processors::ProcessorJobView;
using quarn_engine_api::provider::Async;
using quarn_engine_api::provider::ComparisonPair;
using quarn_engine_api::provider::ComparisonVariant;
using quarn_engine_api::provider::EngineInfo;
using quarn_engine_api::provider::EngineProviderError;
using quarn_engine_api::provider::GenerateRequest;
using quarn_engine_api::provider::JobState;
using quarn_engine_api::provider::StartResult;

// A stand-in for the media library's strict reader: any buffer that starts "RIFF" and is at
// least a header long is a one-second WAV.
std::optional<quarn_contract::media::WavFacts> riff_reader(std::span<const std::byte> bytes) {
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return std::nullopt;
    quarn_contract::media::WavFacts f;
    f.container_bytes = bytes.size();
    f.format_tag = 1;
    f.sample_rate_hz = 48000;
    f.channels = 2;
    f.bits_per_sample = 16;
    f.block_align_bytes = 4;
    f.byte_rate_bytes_per_sec = 192000;
    f.data_offset = 44;
    f.data_bytes = bytes.size() - 44;
    f.frames = f.data_bytes / 4;
    f.duration_sec = quarn_json::Finite::or_zero(1.0);
    return f;
}

// A RIFF/WAVE header (adoption looks at it first) of size 0 over zeros, 108 bytes in all.
std::string riff_bytes() {
    return quarn_test::wav::riff({}, 0) + std::string(96, '\0');
}

// A second-generation driver that records what it was asked.
class FakeV2 final : public seams::V2Provider {
public:
    explicit FakeV2(std::string plugin) : plugin(std::move(plugin)) {}

    std::expected<std::string, seams::EngineV2Error> derive(seams::DeriveJob job) const override {
        std::lock_guard lock(mutex);
        derived.push_back(job.source_audio);
        if (refuse) return std::unexpected(*refuse);
        return plugin + "-job-" + std::to_string(derived.size());
    }
    Async<std::optional<JobState>> settled(std::string job_id) const override {
        if (fail_polls) co_return std::unexpected(EngineProviderError::msg("poll failed"));
        JobState state;
        state.status = job_id.ends_with("-1") ? quarn_contract::engine::JobStatus::Done
                                              : quarn_contract::engine::JobStatus::Error;
        co_return std::optional<JobState>(state);
    }
    Async<void> cancel_direct(std::string job_id) const override {
        std::lock_guard lock(mutex);
        cancelled.push_back(job_id);
        co_return std::unexpected(EngineProviderError::msg("engine refused the cancel"));
    }

    std::optional<std::string> canonical_request_error(const quarn_json::Value&) const override {
        return std::nullopt;
    }
    bool valid_blueprint(std::string_view) const override { return false; }
    bool is_comparison_control(const GenerateRequest&) const override { return false; }
    std::optional<std::string> comparison_recipe_error(const GenerateRequest&,
                                                       const GenerateRequest&) const override {
        return std::nullopt;
    }
    std::string id() const override { return "engine-v2"; }
    Async<EngineInfo> engine_info() const override { co_return EngineInfo{}; }
    std::optional<std::string> active_engine_id() const override { return plugin; }
    std::optional<std::string> request_error(const quarn_json::Value&) const override {
        return std::nullopt;
    }
    Async<GenerateRequest> resolve_queued_request(GenerateRequest r) const override { co_return r; }
    Async<ComparisonPair> resolve_comparison_pair(GenerateRequest r,
                                                  ComparisonVariant) const override {
        co_return ComparisonPair{r, r};
    }
    StartResult start_generate(GenerateRequest, std::optional<std::string>) const override {
        return std::unexpected(std::string("not in these tests"));
    }
    std::expected<JobState, std::string> job_state(std::string_view) const override {
        return std::unexpected(std::string("unknown job"));
    }
    Async<std::optional<std::string>> abort_active(std::string, std::string) const override {
        co_return std::optional<std::string>{};
    }
    std::optional<std::string> blueprint(std::string_view) const override { return std::nullopt; }

    std::string plugin;
    std::optional<seams::EngineV2Error> refuse;
    bool fail_polls = false;
    mutable std::mutex mutex;
    mutable std::vector<fs::path> derived;
    mutable std::vector<std::string> cancelled;
};

class LibrarySeams : public HostFixture {
protected:
    // Host options with the WAV reader and a second-generation driver that records each build.
    options::HostOptions wired() {
        auto o = options();
        o.services.media.parse_wav = riff_reader;
        o.services.engine_v2 = [this](std::string plugin, std::shared_ptr<CoreHost> host,
                                      boost::asio::any_io_executor) {
            std::lock_guard lock(built_mutex);
            built.push_back(plugin);
            EXPECT_TRUE(host);
            auto made = std::make_shared<FakeV2>(plugin);
            made_v2.push_back(made);
            return std::shared_ptr<const seams::V2Provider>(made);
        };
        return o;
    }
    std::shared_ptr<CoreHost> host_with(options::HostOptions o) {
        auto made = CoreHost::create(std::move(o), rt.executor());
        EXPECT_OK(made);
        hosts.push_back(*made);
        return *made;
    }
    // A loose WAV in the tracks root, adopted as a track on the library's first use; its id.
    std::string adopt_one(const std::shared_ptr<CoreHost>& host) {
        const auto root = host->library()->tracks_root();
        fs::create_directories(root);
        quarn_test::write_file(root / "loose take.wav", riff_bytes());
        auto lib = host->library();
        auto listed = rt.sync([lib] { return lib->list_tracks(); });
        EXPECT_TRUE(listed);
        if (!listed || listed->size() != 1) return {};
        return listed->front().id;
    }

    std::mutex built_mutex;
    std::vector<std::string> built;
    std::vector<std::shared_ptr<FakeV2>> made_v2;
};

// ---- The library host ------------------------------------------------------------------------

TEST_F(LibrarySeams, BeforeTheBootTheLibraryHostDoesNothingAndAnswersEmpty) {
    auto processors_slot = slots::make_slot<seams::ProcessorHost>();
    auto stems_slot = slots::make_slot<seams::StemService>();
    auto d = std::make_shared<desktop::Desktop>(processors_slot, stems_slot, seams::Media{},
                                                rt.executor());
    d->track_added("t1");
    rt.sync([d]() -> boost::asio::awaitable<void> { co_await d->cancel_track_work("t1"); });
    EXPECT_EQ(d->detected_facts("t1"), std::nullopt);
    EXPECT_TRUE(d->detected_facts_by_track().empty());
    EXPECT_TRUE(d->processor_results("t1").empty());
    EXPECT_TRUE(d->processor_jobs("t1").empty());
    auto with = rt.sync([d] { return d->tracks_with_stems({"t1", "t2"}); });
    EXPECT_TRUE(with.empty());
    const auto wav = riff_bytes();
    EXPECT_EQ(d->parse_wav(std::as_bytes(std::span(wav))), std::nullopt)
        << "no reader: nothing reads as WAV";

    const auto folder = dir / "kept";
    fs::create_directories(folder);
    auto trashed = rt.sync([d, folder] { return d->trash(folder); });
    ASSERT_FALSE(trashed);
    EXPECT_EQ(trashed.error().message, "Core has no OS trash");
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(calls->all().empty()) << "no service was reached";
}

TEST_F(LibrarySeams, OnceFilledTheLibraryHostReachesProcessorsAndStems) {
    auto processors_slot = slots::make_slot<seams::ProcessorHost>();
    auto stems_slot = slots::make_slot<seams::StemService>();
    auto d = std::make_shared<desktop::Desktop>(processors_slot, stems_slot, seams::Media{},
                                                rt.executor());
    processors_slot->offer(processors);
    stems_slot->offer(stems);

    DetectedTrackFacts facts;
    facts.bpm = quarn_json::Finite::or_zero(120);
    processors->facts = {{"t1", facts}};
    auto job = [](std::string id, std::string track) {
        ProcessorJobView v;
        v.id = std::move(id);
        v.track_id = std::move(track);
        return v;
    };
    processors->stored_jobs = {job("j1", "t1"), job("j2", "t2"), job("j3", "t1")};
    EXPECT_EQ(d->detected_facts("t1"), facts);
    EXPECT_EQ(d->detected_facts("t2"), std::nullopt);
    EXPECT_EQ(d->detected_facts_by_track().size(), 1u);
    const auto jobs = d->processor_jobs("t1");
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].id, "j1");
    EXPECT_EQ(jobs[1].id, "j3");

    // Deleting cancels processor work first, then stem work.
    rt.sync([d]() -> boost::asio::awaitable<void> { co_await d->cancel_track_work("t1"); });
    const auto order = calls->all();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "processors.cancel-track t1");
    EXPECT_EQ(order[1], "stems.cancel-track t1");

    // A new track gets its analyses scheduled on a task of its own.
    d->track_added("t9");
    ASSERT_TRUE(calls->wait_for("processors.schedule t9"));
    EXPECT_EQ(calls->count("processors.schedule t9"), 1u);

    // Stem sets: only ids with at least one set, a failing listing left out, one entry per id.
    stems->sets = {{"a", 2}, {"b", 0}, {"c", 1}};
    stems->failing = {"c"};
    auto with = rt.sync([d] { return d->tracks_with_stems({"a", "b", "c", "a", "z"}); });
    EXPECT_EQ(with, (std::set<std::string>{"a"}));
    EXPECT_TRUE(rt.sync([d] { return d->tracks_with_stems({}); }).empty());

    // A processor host that fails gives the empty answers, never an error.
    processors->broken = true;
    EXPECT_EQ(d->detected_facts("t1"), std::nullopt);
    EXPECT_TRUE(d->detected_facts_by_track().empty());
    EXPECT_TRUE(d->processor_results("t1").empty());
    EXPECT_TRUE(d->processor_jobs("t1").empty());
}

// ---- The library of the host -----------------------------------------------------------------

TEST_F(LibrarySeams, TheLibraryLivesUnderTheHeavyDataRootUnlessTracksAreElsewhere) {
    ::setenv("QUARN_TRACKS_DIR", "", 1); // empty counts as unset
    auto host = host_with(wired());
    EXPECT_EQ(host->library()->tracks_root(), host->heavy_root() / "tracks");
    ::setenv("QUARN_TRACKS_DIR", (dir / "elsewhere").c_str(), 1);
    auto moved = host_with(wired());
    ::unsetenv("QUARN_TRACKS_DIR");
    EXPECT_EQ(moved->library()->tracks_root(), dir / "elsewhere");
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << "opening creates nothing";
}

TEST_F(LibrarySeams, WithoutAWavReaderLooseAudioStaysWhereItIs) {
    auto host = make_host(); // no media services
    const auto root = host->library()->tracks_root();
    fs::create_directories(root);
    quarn_test::write_file(root / "loose.wav", riff_bytes());
    auto lib = host->library();
    auto listed = rt.sync([lib] { return lib->list_tracks(); });
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(fs::exists(root / "loose.wav"));
}

TEST_F(LibrarySeams, DeletingATrackCancelsItsWorkThroughTheFilledSlots) {
    auto host = host_with(wired());
    const auto id = adopt_one(host);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(fs::exists(host->library()->tracks_root() / id / "audio.wav"));

    auto before = host->track_library();
    host->processors->offer(processors);
    host->stems->offer(stems);
    auto after = host->track_library();
    for (const auto* handle : {&before, &after}) {
        EXPECT_EQ(handle->library, host->library());
        EXPECT_EQ(handle->processors->get(), processors);
        EXPECT_EQ(handle->stems->get(), stems);
        EXPECT_EQ(handle->training, host->training);
        EXPECT_EQ(handle->proofs, host->proofs);
    }

    auto lib = host->library();
    auto deleted = rt.sync([lib, id] { return lib->delete_track(id); });
    ASSERT_OK(deleted);
    EXPECT_EQ(calls->count("processors.cancel-track " + id), 1u);
    EXPECT_EQ(calls->count("stems.cancel-track " + id), 1u);
    EXPECT_LT(calls->index("processors.cancel-track " + id),
              calls->index("stems.cancel-track " + id));
    EXPECT_EQ(calls->count("analysis.cancel " + id), 1u) << "the host's analysis supervisor";
    EXPECT_FALSE(fs::exists(host->library()->tracks_root() / id));
}

// The store of analyses handed in by sibling applications.
class NoExternal final : public quarn_library::service::ExternalAnalysisCleanup {
public:
    boost::asio::awaitable<std::expected<void, std::string>> forget(std::string) override {
        co_return std::expected<void, std::string>{};
    }
};

TEST_F(LibrarySeams, SiblingAnalysesAreAttachedOnlyWithASiblingSetup) {
    for (bool with_sibling : {false, true}) {
        auto o = wired();
        if (!with_sibling) o.vexlo = nullptr;
        std::vector<fs::path> asked;
        o.services.external_analyses = [&asked](const fs::path& folder) {
            asked.push_back(folder);
            return std::make_shared<NoExternal>();
        };
        auto host = host_with(std::move(o));
        if (with_sibling) {
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(asked[0], host->heavy_root());
        } else {
            EXPECT_TRUE(asked.empty());
        }
    }
}

TEST_F(LibrarySeams, TheStoreOfHandedBackAnalysesIsAlwaysAttached) {
    for (bool with_sibling : {false, true}) {
        auto o = wired();
        if (!with_sibling) o.vexlo = nullptr;
        auto host = host_with(std::move(o));
        const auto& store = host->library()->external_analysis_store();
        ASSERT_TRUE(store) << with_sibling;
        EXPECT_EQ(store->root(), host->heavy_root() / "vexlo" / "analysis");
    }
    // a sibling setup's own store takes its place
    auto o = wired();
    o.services.external_analyses = [](const fs::path&) { return std::make_shared<NoExternal>(); };
    auto host = host_with(std::move(o));
    EXPECT_FALSE(host->library()->external_analysis_store());
}

// The verb siblings call: a result is stored only when it answers a hand-off this Core sent to
// that sibling for that track.
TEST_F(LibrarySeams, VexloAnalysisResultsAreStoredOnlyWhenAsked) {
    auto host = host_with(wired());
    const auto id = adopt_one(host);
    ASSERT_FALSE(id.empty());
    auto correlations = std::make_shared<vexlo_protocol::pair::correlate::Correlations>();
    auto bus = std::make_shared<quarn_core::events::EventBus>();
    auto events = bus->subscribe();
    auto verbs = std::make_shared<vexlo_verbs::QuarnVerbs>(host->library(), correlations, bus);
    const std::string handoff = "0f8fad5b-d9cb-469f-a165-70867728950e";
    auto call = [&](std::string verb, std::string sibling, std::string ref) {
        quarn_core::vexlo::CheckedVerb request;
        request.v = 1;
        request.handoff_id = handoff;
        auto body =
            quarn_json::parse(R"({"v":1,"handoffId":")" + handoff + R"(","correlationId":")" +
                              handoff + R"(","sentAt":"2026-01-01T00:00:00.000Z","ref":")" + ref +
                              R"(","tool":{"id":"sib","version":"1.0"},"summary":{"bpm":120},)"
                              R"("analysis":{"schema":"sib-analysis/1","data":{"beats":[]}}})");
        request.body = body->as_object();
        registry::CallContext context;
        context.channel = std::move(verb);
        context.sibling = std::move(sibling);
        return rt.sync([verbs, context, request]() { return verbs->handle(context, request); });
    };
    const std::string ref = "quarn:track:" + id;
    EXPECT_TRUE(
        std::holds_alternative<quarn_core::vexlo::NoHandler>(call("track.open", "a.b", ref)));
    auto unasked = call("analysis.result", "a.b", ref);
    ASSERT_TRUE(std::holds_alternative<quarn_core::vexlo::Refused>(unasked));
    EXPECT_EQ(std::get<quarn_core::vexlo::Refused>(unasked).message,
              "Quarn did not ask for this result");
    correlations->record(handoff, ref, "a.b");
    auto other_sibling = call("analysis.result", "c.d", ref);
    EXPECT_TRUE(std::holds_alternative<quarn_core::vexlo::Refused>(other_sibling));
    auto accepted = call("analysis.result", "a.b", ref);
    ASSERT_TRUE(std::holds_alternative<quarn_core::vexlo::Accepted>(accepted));
    EXPECT_EQ(std::get<quarn_core::vexlo::Accepted>(accepted).status, "done");
    auto lib = host->library();
    auto stored = rt.sync([lib, id] {
        return quarn_library::external_analysis_library::list_external_analyses(*lib, id);
    });
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].tool.id, "sib");
    auto got = events.try_receive();
    ASSERT_TRUE(got);
    auto* event = std::get_if<quarn_core::events::EventPtr>(&*got);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)->event().channel, "vexlo:analysis-result");
    EXPECT_EQ((*event)->event().payload.at("trackId").as_string(), id);

    // A hand-off for a track that is not in the library goes nowhere.
    auto setup = vexlo::VexloSetup::make({}, nullptr, nullptr);
    setup->attach({host->data_dir(), nullptr, host->library(), nullptr, rt.executor()});
    auto missing = rt.sync([setup] { return setup->open_track_in("a.b", "T-unknown"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(vexlo::delivered(missing).error(),
              "no_track: no such track: T-unknown: \"not in the library\"");
    auto known = rt.sync([setup, id] { return setup->open_track_in("a.b", id); });
    EXPECT_EQ(known.error().kind, vexlo_protocol::pair::outbox::SendError::Kind::Disabled)
        << "no link has started";
}

// ---- Engine seams ----------------------------------------------------------------------------

TEST_F(LibrarySeams, SeamsAreTheHostAsEngineHostTheDriversAndTheSidecars) {
    install_pack(plugins(), PackSpec("vx.engine").kind_("engine"));
    auto host = host_with(wired());
    auto seams = host->seams();
    ASSERT_TRUE(seams.engine_host && seams.drivers && seams.sidecars);
    const auto installed = seams.engine_host->list_installed();
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].plugin_id, "vx.engine");
    EXPECT_EQ(seams.sidecars->active_version("vx.engine"), "1.0.0");
    auto derive = seams.sidecars->derive_engine();
    ASSERT_TRUE(derive);
    EXPECT_NE(derive, seams.sidecars->derive_engine()) << "a new engine each time";
}

TEST_F(LibrarySeams, DriversBindOnlyTheFirstFirstGenerationDriverToTheRelay) {
    auto relay = std::make_shared<RecordingRelay>(calls);
    auto o = wired();
    o.services.ace_progress = relay;
    int made = 0;
    std::shared_ptr<CoreHost> seen;
    o.services.ace_compat = [&made, &seen](std::shared_ptr<CoreHost> host) {
        ++made;
        seen = host;
        return std::shared_ptr<const quarn_engine_api::provider::EngineProvider>(
            std::make_shared<FakeV2>("ace"));
    };
    o.services.v2_request_check = [](const quarn_json::Value& request) {
        return request.is_null() ? std::optional<std::string>("request is null") : std::nullopt;
    };
    auto host = host_with(std::move(o));
    drivers::Drivers factory(host);
    auto first = factory.ace_compat();
    auto second = factory.ace_compat();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second) << "a new driver on every call";
    EXPECT_EQ(made, 2);
    EXPECT_EQ(seen, host);
    EXPECT_EQ(relay->offers, 2);
    EXPECT_EQ(relay->provider.lock(), first);
    first.reset();
    EXPECT_TRUE(relay->provider.expired()) << "the relay holds its driver weakly";
    seen.reset();

    auto v2 = factory.engine_v2("vx.two");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->active_engine_id(), "vx.two");
    EXPECT_EQ(factory.v2_canonical_request_error(quarn_json::Value()), "request is null");
    EXPECT_EQ(factory.v2_canonical_request_error(quarn_json::Value(1.0)), std::nullopt);

    drivers::Drivers bare(make_host());
    EXPECT_EQ(bare.ace_compat(), nullptr);
    EXPECT_EQ(bare.engine_v2("vx.two"), nullptr);
}

TEST_F(LibrarySeams, TheProgressRelayHearsTheErrorOutputOfLaunchedSidecars) {
    install_pack(plugins(), PackSpec("vx.ace").kind_("engine").args_({"--stderr", "step 3/8\\n"}));
    auto relay = std::make_shared<RecordingRelay>(calls);
    auto o = wired();
    o.services.ace_progress = relay;
    auto host = host_with(std::move(o));
    EXPECT_EQ(calls->count("relay.install"), 1u) << "installed while the host is built";
    auto manifest = host->manifest("vx.ace", "1.0.0");
    ASSERT_TRUE(manifest);
    auto started = rt.sync([host, m = *manifest] { return host->start(m); });
    ASSERT_TRUE(started) << started.error();
    const auto lines = relay->wait_for_lines(1, std::chrono::seconds(10));
    EXPECT_EQ(lines, std::vector<std::string>{"vx.ace: step 3/8"});
}

TEST_F(LibrarySeams, TheDerivedTakeEngineKeepsOneProviderPerPack) {
    auto host = host_with(wired());
    auto engine = std::make_shared<v2::derive::CoreDerive>(host);
    seams::DeriveJob job;
    job.source_audio = "/tracks/a/audio.wav";
    auto one = engine->start("vx.one", job);
    auto two = engine->start("vx.one", job);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*one, "vx.one-job-1");
    EXPECT_EQ(*two, "vx.one-job-2");
    EXPECT_EQ(built, std::vector<std::string>{"vx.one"});
    auto other = engine->start("vx.two", job);
    ASSERT_TRUE(other);
    EXPECT_EQ(built, (std::vector<std::string>{"vx.one", "vx.two"}));
    EXPECT_EQ(engine->providers(), 2u);
    EXPECT_EQ(made_v2[0]->derived, (std::vector<fs::path>{job.source_audio, job.source_audio}));

    made_v2[0]->refuse =
        seams::EngineV2Error{"engine_busy", "the engine already has an active job"};
    auto refused = engine->start("vx.one", job);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              (seams::EngineV2Error{"engine_busy", "the engine already has an active job"}));

    auto state = rt.sync([engine] { return engine->settled("vx.one", "vx.one-job-1"); });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, quarn_contract::engine::JobStatus::Done);
    made_v2[0]->fail_polls = true;
    EXPECT_EQ(rt.sync([engine] { return engine->settled("vx.one", "x"); }), std::nullopt)
        << "a failed poll reads as not settled";
    rt.sync([engine]() -> boost::asio::awaitable<void> {
        co_await engine->cancel("vx.one", "vx.one-job-1"); // its refusal is dropped
    });
    EXPECT_EQ(made_v2[0]->cancelled, std::vector<std::string>{"vx.one-job-1"});
    EXPECT_EQ(built.size(), 2u) << "polls and cancels reuse the cached provider";
}

TEST_F(LibrarySeams, TheDerivedTakeEngineFindsSourceAudioInTheLibrary) {
    auto host = host_with(wired());
    const auto id = adopt_one(host);
    ASSERT_FALSE(id.empty());
    auto engine = std::make_shared<v2::derive::CoreDerive>(host);
    auto found = rt.sync([engine, id] { return engine->source_audio(id); });
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(fs::weakly_canonical(*found),
              fs::weakly_canonical(host->library()->tracks_root() / id / "audio.wav"));
    auto missing = rt.sync([engine] { return engine->source_audio("no-such-track"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "unknown track no-such-track");
}

TEST_F(LibrarySeams, WithoutASecondGenerationDriverDeriveJobsAreRefused) {
    auto host = make_host();
    auto engine = std::make_shared<v2::derive::CoreDerive>(host);
    auto refused = engine->start("vx.one", seams::DeriveJob{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "engine_error");
    EXPECT_EQ(refused.error().message, "second-generation engines are not available");
    EXPECT_EQ(rt.sync([engine] { return engine->settled("vx.one", "j"); }), std::nullopt);
}

// ---- Machine facts ---------------------------------------------------------------------------

TEST_F(LibrarySeams, PackAssetsFollowTheAcceleratorsOfTheProbedMachine) {
    using quarn_sdk::manifest::AssetAccelerator;
    auto o = wired();
    // nvidia-smi lists two CUDA cards; every other tool is missing.
    auto tools = std::make_shared<GraphicsTools>("one, 8192\ntwo, 8192\n");
    o.services.facts = std::make_shared<quarn_hardware::host_facts::HostFacts>(
        std::make_shared<TestMachine>(), tools);
    auto host = host_with(std::move(o));
    auto lifecycle = std::make_shared<lifecycle::HostLifecycle>(host, queue);
    auto first = rt.sync([lifecycle] { return lifecycle->install_accelerators(); });
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, std::vector<AssetAccelerator>{AssetAccelerator::Cuda});
    (void)rt.sync([lifecycle] { return lifecycle->install_accelerators(); });
    EXPECT_EQ(host->facts()->probes(), 1) << "the machine is probed once";
    EXPECT_EQ(tools->runs.load(), 1);
    // Without injected facts the host holds its own, over this machine, not probed yet.
    auto own = make_host()->facts();
    ASSERT_TRUE(own);
    EXPECT_NE(dynamic_cast<const quarn_hardware::host::SystemHost*>(own->host().get()), nullptr);
}

} // namespace
} // namespace quarn_core::host::testing::library_seams_test
