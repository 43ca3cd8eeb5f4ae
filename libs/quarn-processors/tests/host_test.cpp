// The processor host: start-up and first-start defaults on a real data folder, provider
// resolution over installed packs and built-in entries, provider views and details, the default
// and acknowledgement rules, detected facts, and a whole detection through an installed pack
// running as the fake processor.
#include "fake_processor.hpp"

#include "quarn_processors/host.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace host_test {

namespace {

using namespace quarn_processors;
using namespace quarn_processors::testing;
using host::BuiltinEntry;
using host::ProcessorHost;
using quarn_contract::contract::InstalledPlugin;
using quarn_contract::processor_evaluation::EvaluationDistribution;
using quarn_contract::processor_evaluation::ProcessorEvaluationV1;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::processors::ProcessorLegalStatus;
using quarn_contract::processors::ProcessorResultRecord;
using quarn_contract::processors::ProcessorResultValue;
using quarn_contract::processors::ProcessorRuntime;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::CanonicalKeyPitchClass;
using quarn_contract::sdk_types::EvaluationStatus;
using quarn_contract::sdk_types::KeyDetectionValueV1;
using quarn_contract::sdk_types::KeyMode;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_sdk::manifest::PluginKind;
using quarn_sdk::manifest::PluginManifest;
using quarn_test::eventually;

constexpr auto kBpm = ProcessorAnalysisCapability::BpmDetect;
constexpr auto kKey = ProcessorAnalysisCapability::KeyDetect;

ProcessorEvaluationV1 evaluation(EvaluationStatus status, EvaluationDistribution distribution,
                                 std::string revision = "rev1") {
    ProcessorEvaluationV1 e;
    e.status = status;
    e.distribution = distribution;
    e.code_license = "MIT";
    e.upstream_revision = std::move(revision);
    return e;
}

PluginManifest manifest(std::string id, std::string version, std::vector<std::string> caps,
                        PluginKind kind = PluginKind::Processor, bool executable = true,
                        std::optional<ProcessorEvaluationV1> eval = std::nullopt) {
    PluginManifest m;
    m.id = std::move(id);
    m.name = m.id + " name";
    m.version = std::move(version);
    m.kind = kind;
    m.capabilities = std::move(caps);
    if (executable) {
        quarn_sdk::manifest::ExecutableSpec spec;
        spec.bin = "bin/fake";
        m.executable = std::move(spec);
    }
    m.evaluation = std::move(eval);
    m.license = "GPL-3.0";
    m.author.name = "Someone";
    m.author.url = "https://example.invalid/someone";
    return m;
}

class Installed final : public host::InstalledProcessors {
public:
    std::vector<InstalledPlugin> list_installed() const override {
        std::lock_guard lock(mutex_);
        return packs_;
    }
    std::optional<PluginManifest> read_installed_manifest(std::string_view id,
                                                          std::string_view version) const override {
        std::lock_guard lock(mutex_);
        auto it = manifests_.find(std::string(id) + "@" + std::string(version));
        if (it == manifests_.end()) return std::nullopt;
        return it->second;
    }
    // Installs the manifest's version and makes it the active one (or none).
    void install(const PluginManifest& m, std::optional<std::string> active = "use manifest") {
        std::lock_guard lock(mutex_);
        manifests_[m.id + "@" + m.version] = m;
        auto it =
            std::find_if(packs_.begin(), packs_.end(), [&](const auto& p) { return p.id == m.id; });
        if (it == packs_.end()) it = packs_.insert(packs_.end(), InstalledPlugin{m.id, {}, {}});
        it->versions.push_back(m.version);
        it->active_version = active == "use manifest" ? std::optional(m.version) : active;
    }

private:
    mutable std::mutex mutex_;
    std::vector<InstalledPlugin> packs_;
    std::map<std::string, PluginManifest> manifests_;
};

class Sidecars final : public host::ProcessorSidecars {
public:
    explicit Sidecars(std::shared_ptr<quarn_sidecar::transport::SidecarTransport> t)
        : transport_(std::move(t)) {}
    quarn_sidecar::transport::BoundTransport transport(std::string_view id) const override {
        return quarn_sidecar::transport::BoundTransport(std::string(id), transport_);
    }

private:
    std::shared_ptr<quarn_sidecar::transport::SidecarTransport> transport_;
};

// Built-in entries for the catalogue seam; their client is not used by these tests.
class Builtins final : public host::BuiltinProviders {
public:
    Builtins() {
        entries_.push_back(BuiltinEntry{"vx.quarn.builtin.dsp",
                                        "Quarn DSP",
                                        "1.0.0",
                                        {kBpm, kKey},
                                        evaluation(EvaluationStatus::CommercialCandidate,
                                                   EvaluationDistribution::PublicCatalog),
                                        "MIT",
                                        "Quarn",
                                        "https://quarn.invalid"});
        entries_.push_back(BuiltinEntry{
            "vx.quarn.builtin.lab",
            "Lab",
            "0.1.0",
            {},
            evaluation(EvaluationStatus::CommercialCandidate, EvaluationDistribution::PrivateLab),
            "BSD",
            "Lab",
            ""});
        entries_.push_back(BuiltinEntry{
            "vx.shared.id",
            "Built-in twin",
            "9.9.9",
            {kBpm},
            evaluation(EvaluationStatus::EvaluationOnly, EvaluationDistribution::PublicCatalog),
            "MIT",
            "Quarn",
            std::nullopt});
    }
    std::span<const BuiltinEntry> catalogue() const override { return entries_; }
    std::shared_ptr<client::ProcessorClient> client(std::string_view) const override {
        ++clients;
        return nullptr;
    }
    mutable std::atomic<int> clients{0};

private:
    std::vector<BuiltinEntry> entries_;
};

class Deps final : public host::ProcessorHostDeps {
public:
    boost::asio::awaitable<std::optional<benchmark::ProcessorInput>>
    input(std::string track) const override {
        std::lock_guard lock(mutex_);
        auto it = inputs_.find(track);
        if (it == inputs_.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<bool> may_run() const override { co_return gate.load(); }
    void set_input(benchmark::ProcessorInput i) {
        std::lock_guard lock(mutex_);
        inputs_[i.track_id] = std::move(i);
    }
    std::atomic<bool> gate{true};

private:
    mutable std::mutex mutex_;
    std::map<std::string, benchmark::ProcessorInput> inputs_;
};

class HostTest : public ::testing::Test {
protected:
    ~HostTest() override {
        host.reset();
        fakes.stop();
        rt.shutdown();
    }

    std::shared_ptr<ProcessorHost> start() {
        host::HostHandles handles{installed, sidecars, builtins, deps, {}, {}};
        handles.timing.poll_ms = 5;
        handles.timing.gate_retry = std::chrono::milliseconds(20);
        auto made = rt.sync(
            [&] { return ProcessorHost::initialize(rt.executor(), dir / "data", handles); });
        EXPECT_TRUE(made) << made.error().display();
        return made ? *made : nullptr;
    }
    errors::Result<quarn_contract::processors::ProcessorSettings>
    set_default(ProcessorAnalysisCapability c, std::optional<std::string> id) {
        return rt.sync([&] { return host->set_default(c, id); });
    }
    errors::Result<quarn_contract::processors::ProcessorSettings> acknowledge(std::string id) {
        return rt.sync([&] { return host->acknowledge(id); });
    }

    TempDir dir;
    TestRuntime rt;
    FakeProcessors fakes{dir.path(), rt};
    std::shared_ptr<Installed> installed = std::make_shared<Installed>();
    std::shared_ptr<Sidecars> sidecars = std::make_shared<Sidecars>(fakes.transport());
    std::shared_ptr<Builtins> builtins = std::make_shared<Builtins>();
    std::shared_ptr<Deps> deps = std::make_shared<Deps>();
    std::shared_ptr<ProcessorHost> host;
};

TEST_F(HostTest, FirstStartMakesTheBuiltInProviderTheDefault) {
    host = start();
    ASSERT_TRUE(host);
    auto s = host->settings().value();
    EXPECT_EQ(s.defaults.at(kBpm), "vx.quarn.builtin.dsp");
    EXPECT_EQ(s.defaults.at(kKey), "vx.quarn.builtin.dsp");
    EXPECT_TRUE(fs::exists(dir / "data" / "processor-jobs.json"));
    ASSERT_TRUE(set_default(kKey, std::nullopt));
    host.reset();
    // A later start keeps the user's defaults.
    host = start();
    s = host->settings().value();
    EXPECT_EQ(s.defaults.size(), 1u);
    EXPECT_FALSE(s.defaults.contains(kKey));
    host.reset();
    // A store that had to be set aside starts over like a first start.
    quarn_test::write_file(dir / "data" / "processor-jobs.json", "{ broken");
    host = start();
    s = host->settings().value();
    EXPECT_EQ(s.defaults.size(), 2u);
}

TEST_F(HostTest, ProviderResolution) {
    installed->install(
        manifest("vx.p.ok", "1.0.0", {"key-detect", "tempo", "bpm-detect", "bpm-detect"}));
    installed->install(manifest("vx.p.noactive", "1.0.0", {"bpm-detect"}), std::nullopt);
    installed->install(manifest("vx.p.emptyactive", "1.0.0", {"bpm-detect"}), std::string());
    installed->install(manifest("vx.p.engine", "1.0.0", {"bpm-detect"}, PluginKind::Engine));
    installed->install(
        manifest("vx.p.noexe", "1.0.0", {"bpm-detect"}, PluginKind::Processor, false));
    installed->install(manifest("vx.p.unknown", "1.0.0", {"tempo"}));
    installed->install(manifest("vx.shared.id", "1.0.0", {"key-detect"}));
    host = start();
    const auto& w = host->wiring();
    const auto ok = w.provider("vx.p.ok");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->capabilities, (std::vector{kKey, kBpm, kBpm}));
    EXPECT_EQ(ok->legal_status, ProcessorLegalStatus::Unreviewed);
    EXPECT_EQ(ok->name, "vx.p.ok name");
    for (auto id : {"vx.p.noactive", "vx.p.emptyactive", "vx.p.engine", "vx.p.noexe",
                    "vx.p.unknown", "vx.p.absent"})
        EXPECT_FALSE(w.provider(id)) << id;
    // A built-in id wins over an installed pack of the same id, and gets the built-in client.
    const auto twin = w.provider("vx.shared.id");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->version, "9.9.9");
    EXPECT_EQ(twin->legal_status, ProcessorLegalStatus::EvaluationOnly);
    const int before = builtins->clients.load();
    (void)w.client("vx.shared.id");
    EXPECT_EQ(builtins->clients.load(), before + 1);
    // Any other id gets a sidecar client, installed or not.
    EXPECT_TRUE(std::dynamic_pointer_cast<client::ProcessorSidecarClient>(w.client("vx.p.absent")));
}

TEST_F(HostTest, ProviderViewsAndDetails) {
    installed->install(manifest(
        "vx.p.eval", "1.0.0", {"bpm-detect"}, PluginKind::Processor, true,
        evaluation(EvaluationStatus::EvaluationOnly, EvaluationDistribution::PublicCatalog)));
    installed->install(
        manifest("vx.p.noexe", "1.0.0", {"bpm-detect"}, PluginKind::Processor, false));
    host = start();
    const auto views = host->settings().value().providers;
    std::vector<std::string> ids;
    for (const auto& v : views)
        ids.push_back(v.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"vx.p.eval", "vx.quarn.builtin.dsp",
                                             "vx.quarn.builtin.lab", "vx.shared.id"}));
    EXPECT_EQ(views[0].runtime, ProcessorRuntime::NativeSidecar);
    EXPECT_TRUE(views[0].requires_acknowledgement);
    EXPECT_FALSE(views[0].acknowledged);
    EXPECT_FALSE(views[1].requires_acknowledgement); // commercial candidate, public catalogue
    EXPECT_TRUE(views[2].requires_acknowledgement);  // commercial candidate, private lab
    EXPECT_TRUE(views[2].capabilities.empty());
    EXPECT_EQ(views[1].runtime, ProcessorRuntime::BuiltIn);

    const auto dsp = host->provider_detail("vx.quarn.builtin.dsp").value();
    ASSERT_TRUE(dsp);
    EXPECT_EQ(dsp->author_url, "https://quarn.invalid");
    EXPECT_TRUE(dsp->evaluation);
    const auto lab = host->provider_detail("vx.quarn.builtin.lab").value();
    ASSERT_TRUE(lab);
    EXPECT_FALSE(lab->author_url);
    // Not listed and not resolvable without an executable, but described.
    const auto noexe = host->provider_detail("vx.p.noexe").value();
    ASSERT_TRUE(noexe);
    EXPECT_EQ(noexe->code_license, "GPL-3.0");
    EXPECT_EQ(noexe->author, "Someone");
    EXPECT_FALSE(noexe->evaluation);
    EXPECT_FALSE(host->provider_detail("vx.p.none").value());

    const auto early = views::pre_init_settings(installed.get(), builtins.get());
    EXPECT_EQ(early.providers.size(), 4u);
    EXPECT_TRUE(early.defaults.empty());
}

TEST_F(HostTest, DefaultsAndAcknowledgements) {
    installed->install(manifest(
        "vx.p.eval", "1.0.0", {"bpm-detect"}, PluginKind::Processor, true,
        evaluation(EvaluationStatus::EvaluationOnly, EvaluationDistribution::PublicCatalog)));
    installed->install(manifest("vx.p.plain", "1.0.0", {"bpm-detect"}));
    host = start();
    EXPECT_EQ(set_default(kKey, "vx.p.plain").error().display(),
              "selected processor is unavailable for this capability");
    EXPECT_EQ(set_default(kBpm, "vx.p.absent").error().display(),
              "selected processor is unavailable for this capability");
    EXPECT_EQ(set_default(kBpm, "vx.p.eval").error().display(),
              "processor acknowledgement is required before private evaluation");
    EXPECT_EQ(acknowledge("vx.p.plain").error().display(),
              "processor has no evaluation disclosure");
    EXPECT_EQ(acknowledge("vx.p.absent").error().display(), "processor is unavailable");
    auto acked = acknowledge("vx.p.eval");
    ASSERT_TRUE(acked);
    EXPECT_EQ(acked->acknowledgements.at("vx.p.eval").version, "1.0.0");
    EXPECT_EQ(acked->acknowledgements.at("vx.p.eval").upstream_revision, "rev1");
    EXPECT_TRUE(acked->providers[0].acknowledged);
    auto set = set_default(kBpm, "vx.p.eval");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->defaults.at(kBpm), "vx.p.eval");
    ASSERT_TRUE(set_default(kBpm, "vx.p.plain"));
    // A new version makes the acknowledgement stale; so does a new upstream revision.
    installed->install(manifest(
        "vx.p.eval", "1.1.0", {"bpm-detect"}, PluginKind::Processor, true,
        evaluation(EvaluationStatus::EvaluationOnly, EvaluationDistribution::PublicCatalog)));
    EXPECT_FALSE(host->settings().value().providers[0].acknowledged);
    EXPECT_FALSE(set_default(kBpm, "vx.p.eval"));
    ASSERT_TRUE(acknowledge("vx.p.eval"));
    installed->install(manifest("vx.p.eval", "1.1.0", {"bpm-detect"}, PluginKind::Processor, true,
                                evaluation(EvaluationStatus::EvaluationOnly,
                                           EvaluationDistribution::PublicCatalog, "rev2")));
    EXPECT_FALSE(set_default(kBpm, "vx.p.eval"));
    // Removing needs no check and succeeds even when nothing is set.
    ASSERT_TRUE(set_default(kKey, ""));
    ASSERT_TRUE(set_default(kKey, std::nullopt));
    // All of it is on disk.
    const auto text = quarn_test::read_file(dir / "data" / "processor-jobs.json");
    EXPECT_NE(text.find("\"bpm-detect\": \"vx.p.plain\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"upstreamRevision\": \"rev1\""), std::string::npos) << text;
}

ProcessorResultRecord bpm_record(std::string track, std::string plugin, double bpm,
                                 std::int64_t at) {
    ProcessorResultRecord r;
    r.track_id = std::move(track);
    r.plugin_id = std::move(plugin);
    r.plugin_version = "1";
    r.result_schema = 1;
    r.source_sha256 = "s";
    r.config_hash = "h" + std::to_string(bpm);
    r.computed_at = at;
    BpmDetectionValueV1 v;
    v.schema_version = 1;
    v.bpm = *quarn_json::Finite::make(bpm);
    r.result = ProcessorResultValue{v};
    return r;
}

TEST_F(HostTest, DetectedFactsFollowTheDefaultProviders) {
    installed->install(manifest("vx.p.other", "1", {"bpm-detect"}));
    host = start();
    ASSERT_TRUE(set_default(kKey, std::nullopt));
    const auto& store = host->scheduler().store();
    ASSERT_TRUE(rt.sync([&] {
        return store.record_results({bpm_record("t1", "vx.quarn.builtin.dsp", 100, 5),
                                     bpm_record("t1", "vx.quarn.builtin.dsp", 101, 5),
                                     bpm_record("t1", "vx.p.other", 140, 9),
                                     bpm_record("t2", "vx.p.other", 90, 1)});
    }));
    auto facts = host->detected_facts_for_track("t1").value();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->bpm, 100.0); // equal times: the one stored first
    EXPECT_FALSE(facts->key_pitch_class);
    EXPECT_FALSE(host->detected_facts_for_track("t2").value());
    auto all = host->detected_facts_by_track().value();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(all.contains("t1"));
    // Another default changes the facts at once.
    ASSERT_TRUE(set_default(kBpm, "vx.p.other"));
    EXPECT_EQ(host->detected_facts_for_track("t1").value()->bpm, 140.0);
    EXPECT_EQ(host->detected_facts_by_track().value().size(), 2u);
}

TEST_F(HostTest, DetectsThroughAnInstalledProcessorPack) {
    fakes.start("vx.p.fake", "ok");
    installed->install(manifest("vx.p.fake", "1.0.0", {"bpm-detect", "key-detect"}));
    const auto audio = dir / "song.wav";
    quarn_test::write_file(audio, "RIFF song");
    deps->set_input(benchmark::ProcessorInput{"t1", audio.string(), "WAV"});
    host = start();
    ASSERT_TRUE(set_default(kBpm, "vx.p.fake"));
    ASSERT_TRUE(set_default(kKey, "vx.p.fake"));
    ASSERT_TRUE(rt.sync([&] { return host->schedule_analysis("t1"); }));
    ASSERT_TRUE(eventually([&] {
        auto jobs = host->jobs("t1").value();
        return jobs.size() == 1 && jobs[0].status == ProcessorJobStatus::Done;
    }));
    EXPECT_TRUE(host->jobs("t2").value().empty());
    EXPECT_EQ(host->all_jobs().value().size(), 1u);
    const auto facts = host->detected_facts_for_track("t1").value();
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->bpm, 120.0);
    EXPECT_EQ(facts->key_pitch_class, CanonicalKeyPitchClass::A);
    EXPECT_EQ(facts->key_mode, KeyMode::Minor);
    EXPECT_EQ(host->results("t1").value().size(), 2u);
    EXPECT_EQ(builtins->clients.load(), 0);
}

} // namespace

} // namespace host_test
