// The stem providers, the track inputs and the stems service: providers are fake separators run
// as real child processes under a real supervisor, tracks and stem sets are real files.
#include "quarn_stems_test/fake_separator.hpp"

#include "quarn_stems/promote.hpp"
#include "quarn_stems/service.hpp"

#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <utility>

namespace service_test {

namespace {

using namespace quarn_stems;
using namespace quarn_stems::testing;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::sdk_types::StemRole;
using quarn_contract::stems::StemJobStatus;
using quarn_contract::stems::StemJobView;
using quarn_contract::stems::StemProviderLicense;
using quarn_contract::stems::StemProviderView;
using service::InstalledStemProvider;
using service::StemProviderRegistry;
using service::TrackAudio;
using service::TrackAudioFacts;

class Plugins final : public service::StemPlugins {
public:
    explicit Plugins(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport)
        : transport_(std::move(transport)) {}
    void set(std::vector<InstalledStemProvider> list) {
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
    }
    std::vector<InstalledStemProvider> installed() override {
        std::lock_guard lock(mutex_);
        return list_;
    }
    std::shared_ptr<client::StemSidecarClient> client(std::string_view id) override {
        return std::make_shared<client::HttpStemSidecarClient>(std::string(id), transport_);
    }

private:
    std::mutex mutex_;
    std::vector<InstalledStemProvider> list_;
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

class Tracks final : public service::TrackAudioSource {
public:
    std::map<std::string, error::StemResult<std::optional<TrackAudio>>> tracks;
    std::map<std::string, TrackAudioFacts> facts;
    std::vector<std::string> facts_asked;

    boost::asio::awaitable<error::StemResult<std::optional<TrackAudio>>>
    input(std::string track_id) override {
        auto it = tracks.find(track_id);
        if (it == tracks.end()) co_return std::optional<TrackAudio>{};
        co_return it->second;
    }
    boost::asio::awaitable<error::StemResult<TrackAudioFacts>>
    wav_facts(std::string path) override {
        facts_asked.push_back(path);
        auto it = facts.find(path);
        if (it == facts.end())
            co_return std::unexpected(error::StemError::msg("not a WAV file: " + path));
        co_return it->second;
    }
};

// The runner's side as the service sees it: what was asked, and when relative to the probes.
class Jobs final : public host::StemJobs {
public:
    explicit Jobs(std::shared_ptr<StemProviderRegistry> registry)
        : registry_(std::move(registry)) {}

    struct Split {
        std::string track;
        std::optional<std::string> provider;
        std::optional<promote::PromoteProvider> chosen; // what the registry offered at the call
    };
    std::vector<Split> splits;
    std::vector<std::string> cancels;
    std::vector<std::string> removals;
    std::map<std::string, StemJobView> views;
    std::optional<error::StemError> removal_error;

    // Runs once, when the job is next asked for: what the runner does at that moment.
    mutable std::function<void()> on_job;

    std::optional<StemJobView> job(std::string_view track_id) const override {
        if (auto now = std::exchange(on_job, nullptr)) now();
        auto it = views.find(std::string(track_id));
        if (it == views.end()) return std::nullopt;
        return it->second;
    }
    boost::asio::awaitable<error::StemResult<StemJobView>>
    split(std::string track_id, std::optional<std::string> provider_id) override {
        auto chosen = provider_id ? registry_->provider(*provider_id)
                                  : registry_->default_provider(std::nullopt);
        splits.push_back({track_id, provider_id, chosen});
        if (!chosen)
            co_return std::unexpected(
                error::StemError::msg("No stem separator is installed. Install one from Plugins."));
        StemJobView v;
        v.id = "j-" + track_id;
        v.track_id = track_id;
        v.provider_id = chosen->id;
        v.provider_name = chosen->name;
        co_return v;
    }
    boost::asio::awaitable<error::StemResult<void>> cancel(std::string track_id) override {
        cancels.push_back(std::move(track_id));
        co_return error::StemResult<void>{};
    }
    boost::asio::awaitable<error::StemResult<void>> remove_track(std::string track_id) override {
        removals.push_back(std::move(track_id));
        if (removal_error) co_return std::unexpected(*removal_error);
        co_return error::StemResult<void>{};
    }

private:
    std::shared_ptr<StemProviderRegistry> registry_;
};

InstalledStemProvider pack(std::string id, std::string version = "1.0.0") {
    return {id, "Pack " + id, std::move(version), std::nullopt, false};
}

class StemServiceTest : public ::testing::Test {
protected:
    ~StemServiceTest() override {
        fakes.stop();
        rt.shutdown();
    }

    std::vector<StemProviderView> views() {
        return rt.sync([&] { return registry->views(); });
    }
    // Starts a separator; the supervisor's own probes at the start are not counted.
    void start(const std::string& id, const std::string& mode,
               std::vector<std::string> extra = {}) {
        fakes.start(id, mode, std::move(extra));
        supervisor_probes[id] = fakes.count(id, "GET /health");
    }
    std::size_t health_probes(const std::string& id) {
        return fakes.count(id, "GET /health") - supervisor_probes[id];
    }

    std::map<std::string, std::size_t> supervisor_probes;

    TempDir dir;
    TestRuntime rt;
    FakeSeparators fakes{dir.path(), rt};
    std::shared_ptr<Plugins> plugins = std::make_shared<Plugins>(fakes.transport());
    std::shared_ptr<StemProviderRegistry> registry =
        std::make_shared<StemProviderRegistry>(plugins);
    std::shared_ptr<Tracks> tracks = std::make_shared<Tracks>();
    std::shared_ptr<service::TrackInputs> inputs = std::make_shared<service::TrackInputs>(tracks);
    std::shared_ptr<store::StemStore> store =
        std::make_shared<store::StemStore>(dir / "profile" / "stem-jobs.json");
    std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>(registry);
    service::StemsService stems{jobs, store, registry, inputs};
};

TEST_F(StemServiceTest, NoInstalledProvider) {
    auto snap = rt.sync([&] { return stems.snapshot(); });
    EXPECT_TRUE(snap.providers.empty());
    EXPECT_EQ(snap.settings, quarn_contract::stems::StemSettings{});
    EXPECT_FALSE(registry->default_provider(std::nullopt));
    EXPECT_FALSE(registry->provider("vx.any"));
}

TEST_F(StemServiceTest, ViewsOfReadyAndStartingProviders) {
    start("vx.best", "ok", {"--separator-model", "htdemucs_ft"});
    start("vx.two", "ok", {"--separator-stems", "vocals,drums"});
    auto best = pack("vx.best");
    best.vocals_best = true;
    best.license = StemProviderLicense{"MIT", "CC-BY-4.0"};
    auto silent = pack("vx.silent"); // installed, no running sidecar
    silent.vocals_best = true;
    plugins->set({best, pack("vx.two"), silent});
    const auto v = views();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(v[0])),
              R"x({"id":"vx.best","name":"Pack vx.best","version":"1.0.0","model":"htdemucs_ft",)x"
              R"x("label":"Vocals (best)","description":"Four stems with the best separation. )x"
              R"x(Roughly four times slower.","stems":["stem.vocals","stem.drums","stem.bass",)x"
              R"x("stem.other"],"ready":true,"license":{"code":"MIT","model":"CC-BY-4.0"}})x");
    EXPECT_EQ(v[1].model, "htdemucs");
    EXPECT_EQ(v[1].label, "Standard");
    EXPECT_EQ(v[1].stems, (std::vector<std::string>{"stem.vocals", "stem.drums"}));
    EXPECT_TRUE(v[1].ready);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(v[2])),
              R"({"id":"vx.silent","name":"Pack vx.silent","version":"1.0.0","model":"unknown",)"
              R"("label":"Starting","description":"The separator is starting or did not )"
              R"(respond.","stems":[],"ready":false})");
}

TEST_F(StemServiceTest, GoodProbesAreCachedPerVersionAndFailedOnesRetried) {
    start("vx.a", "ok");
    plugins->set({pack("vx.a"), pack("vx.late")});
    views();
    views();
    EXPECT_EQ(health_probes("vx.a"), 1u);
    EXPECT_FALSE(views()[1].ready);
    // The provider that did not answer is asked again by the next snapshot, and is ready then.
    start("vx.late", "ok", {"--separator-model", "htdemucs_6s"});
    auto later = rt.sync([&] { return stems.snapshot(); });
    EXPECT_TRUE(later.providers[1].ready);
    EXPECT_EQ(later.providers[1].label, "Six stems");
    EXPECT_EQ(health_probes("vx.late"), 1u);
    // A new version of a pack is a new entry; clearing forgets every result.
    plugins->set({pack("vx.a", "1.1.0"), pack("vx.late")});
    views();
    EXPECT_EQ(health_probes("vx.a"), 2u);
    EXPECT_EQ(health_probes("vx.late"), 1u);
    registry->clear();
    EXPECT_FALSE(registry->cached(pack("vx.late")));
    views();
    EXPECT_EQ(health_probes("vx.a"), 3u);
    EXPECT_EQ(health_probes("vx.late"), 2u);
}

TEST_F(StemServiceTest, ASeparatorThatIsNotV2IsNotReady) {
    start("vx.old", "not-v2");
    plugins->set({pack("vx.old")});
    EXPECT_FALSE(views()[0].ready);
    EXPECT_FALSE(registry->provider("vx.old"));
}

TEST_F(StemServiceTest, ChoiceOfTheDefaultProvider) {
    start("vx.ft", "ok", {"--separator-model", "htdemucs_ft"});
    start("vx.std", "ok");
    plugins->set({pack("vx.ft"), pack("vx.std"), pack("vx.down")});
    views();
    EXPECT_EQ(registry->default_provider(std::nullopt)->id, "vx.std");
    EXPECT_EQ(registry->default_provider("vx.ft")->id, "vx.ft");
    // An installed preferred provider whose probe failed, or one not installed, is passed over.
    EXPECT_EQ(registry->default_provider("vx.down")->id, "vx.std");
    EXPECT_EQ(registry->default_provider("vx.gone")->id, "vx.std");
    EXPECT_EQ(registry->provider("vx.ft"),
              (promote::PromoteProvider{"vx.ft", "Pack vx.ft", "1.0.0", "htdemucs_ft"}));
    EXPECT_FALSE(registry->provider("vx.down"));
    // Without an "htdemucs" the first ready provider is taken.
    plugins->set({pack("vx.down"), pack("vx.ft")});
    EXPECT_EQ(registry->default_provider(std::nullopt)->id, "vx.ft");
}

TEST_F(StemServiceTest, SplitProbesBeforeTheRunnerChooses) {
    start("vx.a", "ok");
    start("vx.b", "ok", {"--separator-model", "htdemucs_ft"});
    plugins->set({pack("vx.a"), pack("vx.b")});
    // A named provider: only that one is probed.
    auto named = rt.sync([&] { return stems.split_track("t1", std::string("vx.b")); });
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_EQ(named->provider_id, "vx.b");
    EXPECT_EQ(health_probes("vx.a"), 0u);
    EXPECT_EQ(health_probes("vx.b"), 1u);
    // None named (or an empty name): every installed provider is probed first.
    auto any = rt.sync([&] { return stems.split_track("t2", std::string()); });
    ASSERT_TRUE(any);
    EXPECT_EQ(any->provider_id, "vx.a");
    EXPECT_EQ(health_probes("vx.a"), 1u);
    ASSERT_EQ(jobs->splits.size(), 2u);
    EXPECT_EQ(jobs->splits[1].provider, std::nullopt);
    // A name that is not installed probes nothing and leaves the refusal to the runner.
    auto missing = rt.sync([&] { return stems.split_track("t3", std::string("vx.zzz")); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "No stem separator is installed. Install one from Plugins.");
}

TEST_F(StemServiceTest, CancelAndRemovalGoToTheRunner) {
    rt.sync([&] { return stems.cancel_stems("t1"); });
    EXPECT_EQ(jobs->cancels, std::vector<std::string>{"t1"});
    EXPECT_TRUE(rt.sync([&] { return stems.cancel_track_stem_work("t2"); }));
    jobs->removal_error = error::StemError::msg("the runner did not let go");
    auto failed = rt.sync([&] { return stems.cancel_track_stem_work("t3"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "the runner did not let go");
    EXPECT_EQ(jobs->removals, (std::vector<std::string>{"t2", "t3"}));
}

TEST_F(StemServiceTest, TrackInputs) {
    const auto wav = dir / "lib" / "t1" / "audio.wav";
    tracks->tracks.emplace("upper", TrackAudio{wav.string(), "WAV", TrackAudioFacts{180.0, 44100}});
    tracks->tracks.emplace("flac", TrackAudio{wav.string(), "flac", TrackAudioFacts{1, 44100}});
    tracks->tracks.emplace("bare", TrackAudio{"audio.wav", "wav", TrackAudioFacts{2, 48000}});
    tracks->tracks.emplace("nofacts", TrackAudio{wav.string(), "wav", std::nullopt});
    tracks->tracks.emplace("broken", TrackAudio{"/x/broken.wav", "wav", std::nullopt});
    tracks->tracks.emplace("fails", std::unexpected(error::StemError::msg("unknown track fails")));
    tracks->facts.emplace(wav.string(), TrackAudioFacts{3.5, 22050});
    auto input = [&](const std::string& id) { return rt.sync([&] { return inputs->input(id); }); };

    auto upper = input("upper");
    ASSERT_TRUE(upper && *upper);
    EXPECT_EQ(**upper, (host::StemTrackInput{wav.string(), wav.parent_path(), 180.0, 44100}));
    EXPECT_TRUE(tracks->facts_asked.empty());
    auto flac = input("flac");
    ASSERT_TRUE(flac);
    EXPECT_FALSE(*flac);
    EXPECT_EQ((*input("bare"))->folder, fs::path("."));
    auto measured = input("nofacts");
    ASSERT_TRUE(measured && *measured);
    EXPECT_EQ((*measured)->duration_sec, 3.5);
    EXPECT_EQ((*measured)->sample_rate_hz, 22050u);
    EXPECT_EQ(tracks->facts_asked, std::vector<std::string>{wav.string()});
    auto broken = input("broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "not a WAV file: /x/broken.wav");
    auto fails = input("fails");
    ASSERT_FALSE(fails);
    EXPECT_EQ(fails.error().display(), "unknown track fails");
    auto none = input("nobody");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// A promoted set on disk: the stem files and a record naming them.
void write_set(const fs::path& track_folder, const std::string& track, const std::string& id,
               std::int64_t created, std::vector<StemRole> roles) {
    promote::StemSetRecordV1 r;
    r.id = id;
    r.track_id = track;
    r.created_at = created;
    r.provider_id = "vx.a";
    r.model = "htdemucs";
    r.model_label = "Standard";
    r.backend = "cpu";
    for (const auto role : roles) {
        promote::StemFileRecord f;
        f.role = role;
        f.file = std::string(quarn_json::tag_of(role)).substr(5) + ".wav";
        f.bytes = 100;
        write_pcm_wav(track_folder / "stems" / id / f.file, 8000, 1, 10);
        r.files.push_back(std::move(f));
    }
    quarn_test::write_file(track_folder / "stems" / id / "set.v1.json",
                           quarn_json::to_string(promote::stem_set_value(r)));
}

TEST_F(StemServiceTest, TrackStemsListsSetsNewestFirstWithTheJob) {
    const auto folder = dir / "lib" / "t1";
    tracks->tracks.emplace(
        "t1", TrackAudio{(folder / "audio.wav").string(), "wav", TrackAudioFacts{1, 8000}});
    write_set(folder, "t1", "old", 100, {StemRole::Vocals});
    write_set(folder, "t1", "new", 200, {StemRole::Vocals, StemRole::Drums});
    write_set(folder, "t2", "other", 300, {StemRole::Bass}); // another track's record
    fs::create_directories(folder / "stems" / ".staging" / "j9");
    StemJobView job;
    job.id = "j9";
    job.track_id = "t1";
    job.status = StemJobStatus::Running;
    jobs->views.emplace("t1", job);

    auto view = rt.sync([&] { return stems.track_stems("t1"); });
    ASSERT_EQ(view.sets.size(), 2u);
    EXPECT_EQ(view.sets[0].id, "new");
    EXPECT_EQ(view.sets[0].stems.size(), 2u);
    EXPECT_EQ(view.sets[1].id, "old");
    EXPECT_EQ(view.job, job);
    // A track without usable input still shows its job.
    jobs->views.emplace("gone", job);
    auto gone = rt.sync([&] { return stems.track_stems("gone"); });
    EXPECT_TRUE(gone.sets.empty());
    EXPECT_TRUE(gone.job);
}

// A job that ends while its track's view is read: the runner publishes the set before it ends
// the job, so the view shows the job under way or its set, never neither (a page that polls the
// view while a job runs stops at the first view without one).
TEST_F(StemServiceTest, AJobEndingAsItsViewIsReadLeavesTheJobOrItsSetInTheView) {
    const auto folder = dir / "lib" / "t1";
    tracks->tracks.emplace(
        "t1", TrackAudio{(folder / "audio.wav").string(), "wav", TrackAudioFacts{1, 8000}});
    StemJobView job;
    job.id = "j1";
    job.track_id = "t1";
    job.status = StemJobStatus::Running;
    jobs->views.emplace("t1", job);
    jobs->on_job = [&] {
        write_set(folder, "t1", "s1", 100, {StemRole::Vocals});
        jobs->views["t1"].status = StemJobStatus::Done;
    };

    auto view = rt.sync([&] { return stems.track_stems("t1"); });
    ASSERT_TRUE(view.job);
    const bool running = view.job->status == StemJobStatus::Running;
    EXPECT_TRUE(running || view.sets.size() == 1)
        << "the job has ended and its set is not in the view";
}

TEST_F(StemServiceTest, ResolvingStemFiles) {
    const auto folder = dir / "lib" / "t1";
    tracks->tracks.emplace(
        "t1", TrackAudio{(folder / "audio.wav").string(), "wav", TrackAudioFacts{1, 8000}});
    tracks->tracks.emplace(
        "flac", TrackAudio{(folder / "audio.flac").string(), "flac", TrackAudioFacts{1, 8000}});
    tracks->tracks.emplace("fails", std::unexpected(error::StemError::msg("library is closed")));
    write_set(folder, "t1", "s1", 100, {StemRole::Vocals, StemRole::Drums});
    auto resolve = [&](std::string track, std::string set, std::string role) {
        return rt.sync([&] { return stems.resolve_file(track, set, role); });
    };
    auto found = resolve("t1", "s1", "stem.drums");
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, folder / "stems" / "s1" / "drums.wav");
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> refused{
        {"t1", "s1", "vocals", "unknown stem"},
        {"t1", "s1", "stem.piano", "stem is unavailable"},
        {"t1", "s2", "stem.vocals", "stem is unavailable"},
        {"t1", "../t1/stems/s1", "stem.vocals", "stem is unavailable"},
        {"flac", "s1", "stem.vocals", "stem is unavailable"},
        {"nobody", "s1", "stem.vocals", "stem is unavailable"},
        {"fails", "s1", "stem.vocals", "library is closed"},
    };
    for (const auto& [track, set, role, message] : refused) {
        auto r = resolve(track, set, role);
        ASSERT_FALSE(r) << track << " " << set << " " << role;
        EXPECT_EQ(r.error().display(), message);
    }
    // A stem replaced by a link is not given out.
    fs::remove(folder / "stems" / "s1" / "drums.wav");
    fs::create_symlink(folder / "stems" / "s1" / "vocals.wav",
                       folder / "stems" / "s1" / "drums.wav");
    EXPECT_FALSE(resolve("t1", "s1", "stem.drums"));
}

TEST_F(StemServiceTest, SettingsChangesAnswerTheSnapshotOnceWritten) {
    rt.sync([&] { return store->load(); });
    auto snap = rt.sync([&] {
        return stems.ipc_set_settings(
            quarn_json::parse(R"({"backend":"cpu","defaultProvider":"vx.a"})").value());
    });
    ASSERT_TRUE(snap) << snap.error().display();
    EXPECT_EQ(snap->settings, (quarn_contract::stems::StemSettings{"vx.a", StemBackend::Cpu}));
    EXPECT_NE(quarn_test::read_file(store->path()).find("\"defaultProvider\": \"vx.a\""),
              std::string::npos);
}

TEST_F(StemServiceTest, SettingsThatCannotBeWrittenAreAnError) {
    const std::string newer = R"({"version":3,"jobs":[]})";
    quarn_test::write_file(store->path(), newer);
    rt.sync([&] { return store->load(); });
    auto snap = rt.sync(
        [&] { return stems.ipc_set_settings(quarn_json::parse(R"({"backend":"gpu"})").value()); });
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error().display(),
              "stem job store was written by a newer version of Quarn; it is "
              "left untouched and changes are not saved");
    EXPECT_EQ(quarn_test::read_file(store->path()), newer);
}

} // namespace

} // namespace service_test
