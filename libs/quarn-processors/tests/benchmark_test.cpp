// Benchmarks through a real processor host: the built-in providers run their real detectors on a
// click track written to disk, the store is a real file, and the export is written where a
// dialog says and read back from disk.
#include "wav_writer.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_processors/builtin/client.hpp"
#include "quarn_processors/builtin/detect.hpp"
#include "quarn_processors/host.hpp"
#include "quarn_sidecar_test/support.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_test/sync_log.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace benchmark_test {

namespace {

using namespace quarn_processors;
using namespace quarn_processors::testing;
using quarn_contract::contract::InstalledPlugin;
using quarn_contract::processor_evaluation::EvaluationDistribution;
using quarn_contract::processor_evaluation::ProcessorEvaluationV1;
using quarn_contract::processors::ProcessorBenchmarkProvider;
using quarn_contract::processors::ProcessorBenchmarkView;
using quarn_contract::processors::ProcessorJobStatus;
using quarn_contract::processors::ProcessorLegalStatus;
using quarn_contract::sdk_types::BpmDetectionValueV1;
using quarn_contract::sdk_types::EvaluationStatus;
using quarn_contract::sdk_types::ProcessorAnalysisCapability;
using quarn_sdk::manifest::PluginKind;
using quarn_sdk::manifest::PluginManifest;
using quarn_sidecar::testing::TestRuntime;
using quarn_test::eventually;
using quarn_test::TempDir;

constexpr auto kBpm = ProcessorAnalysisCapability::BpmDetect;
constexpr auto kKey = ProcessorAnalysisCapability::KeyDetect;
constexpr std::string_view kDsp = "vx.quarn.builtin.dsp";
constexpr std::string_view kMusicTempo = "vx.quarn.builtin.musictempo";
constexpr std::string_view kAubio = "vx.quarn.builtin.aubio";
constexpr std::string_view kEssentia = "vx.quarn.builtin.essentia";

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Installed processor packs: one evaluation-only pack whose active version the test moves.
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
    void install(std::string id, std::string version) {
        PluginManifest m;
        m.id = id;
        m.name = "Lab detector";
        m.version = version;
        m.kind = PluginKind::Processor;
        m.capabilities = {"bpm-detect"};
        quarn_sdk::manifest::ExecutableSpec spec;
        spec.bin = "bin/lab";
        m.executable = spec;
        ProcessorEvaluationV1 e;
        e.status = EvaluationStatus::EvaluationOnly;
        e.distribution = EvaluationDistribution::PublicCatalog;
        e.code_license = "GPL-3.0";
        e.upstream_revision = "lab@" + version;
        m.evaluation = e;
        std::lock_guard lock(mutex_);
        manifests_[id + "@" + version] = m;
        auto it = std::find_if(packs_.begin(), packs_.end(), [&](auto& p) { return p.id == id; });
        if (it == packs_.end()) it = packs_.insert(packs_.end(), InstalledPlugin{id, {}, {}});
        it->versions.push_back(version);
        it->active_version = version;
    }

private:
    mutable std::mutex mutex_;
    std::vector<InstalledPlugin> packs_;
    std::map<std::string, PluginManifest> manifests_;
};

class NoSidecars final : public host::ProcessorSidecars {
public:
    quarn_sidecar::transport::BoundTransport transport(std::string_view id) const override {
        return quarn_sidecar::transport::BoundTransport(std::string(id), nullptr);
    }
};

class Tracks final : public host::ProcessorHostDeps {
public:
    boost::asio::awaitable<std::optional<benchmark::ProcessorInput>>
    input(std::string track) const override {
        std::lock_guard lock(mutex_);
        auto it = inputs_.find(track);
        if (it == inputs_.end()) co_return std::nullopt;
        co_return it->second;
    }
    boost::asio::awaitable<bool> may_run() const override { co_return gate.load(); }
    void set(std::string track, std::filesystem::path path, std::string format) {
        std::lock_guard lock(mutex_);
        inputs_[track] = benchmark::ProcessorInput{track, path.string(), std::move(format)};
    }
    std::atomic<bool> gate{false};

private:
    mutable std::mutex mutex_;
    std::map<std::string, benchmark::ProcessorInput> inputs_;
};

// The path the user chose in the gesture's dialog, and what the host asked it with.
class Dialog final : public host::HostSaveDialog {
public:
    explicit Dialog(std::optional<std::string> answer) : answer_(std::move(answer)) {}
    boost::asio::awaitable<std::optional<std::string>>
    show_save_dialog(std::string title, std::string default_name, std::string filter_name,
                     std::vector<std::string> extensions) const override {
        std::lock_guard lock(mutex_);
        asked.push_back({title, default_name, filter_name});
        asked.back().insert(asked.back().end(), extensions.begin(), extensions.end());
        co_return answer_;
    }
    mutable std::vector<std::vector<std::string>> asked;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> answer_;
};

class BenchmarkTest : public ::testing::Test {
protected:
    BenchmarkTest() {
        write_bytes(audio, pcm16(click_track(120, 10)));
        tracks->set("t1", audio, "WAV");
        host::HostHandles handles;
        handles.installed = installed;
        handles.sidecars = std::make_shared<NoSidecars>();
        handles.builtins = std::make_shared<builtin::client::CatalogueProviders>(
            rt.executor(), std::make_shared<builtin::detect::WorkerDetector>());
        handles.deps = tracks;
        handles.timing.poll_ms = 5;
        handles.timing.gate_retry = std::chrono::milliseconds(10);
        auto made = rt.sync(
            [&] { return host::ProcessorHost::initialize(rt.executor(), dir / "data", handles); });
        EXPECT_TRUE(made) << made.error().display();
        if (made) processors = *made;
    }
    ~BenchmarkTest() override {
        processors.reset();
        rt.shutdown();
    }

    static std::vector<double> click_track(double bpm, double seconds) {
        const auto n = static_cast<std::size_t>(seconds * 44100);
        std::vector<double> x(n, 0.0);
        const double period = 44100.0 * 60.0 / bpm;
        for (std::size_t beat = 0;; ++beat) {
            const auto at = static_cast<std::size_t>(std::llround(beat * period));
            if (at >= n) break;
            for (std::size_t k = 0; k < 64 && at + k < n; ++k)
                x[at + k] = 0.8 * (1.0 - static_cast<double>(k) / 64.0);
        }
        return x;
    }

    errors::Result<ProcessorBenchmarkView> queue(std::string track,
                                                 std::vector<std::string> providers) {
        return rt.sync([&] { return processors->queue_benchmark(track, providers); });
    }
    errors::Result<bool> export_to(std::string id, std::shared_ptr<Dialog> dialog) {
        return rt.sync([&] { return processors->export_benchmark(id, dialog); });
    }
    void expect_nothing_stored() {
        EXPECT_TRUE(processors->benchmarks().value().empty());
        EXPECT_TRUE(processors->all_jobs().value().empty());
        const auto text = read_file(dir / "data" / "processor-jobs.json");
        EXPECT_NE(text.find("\"benchmarks\": []"), std::string::npos) << text;
    }
    std::string digest() const { return quarn_storage::hash::sha256_hex(read_file(audio)); }

    TempDir dir;
    std::filesystem::path audio = dir / "clicks.wav";
    TestRuntime rt;
    std::shared_ptr<Installed> installed = std::make_shared<Installed>();
    std::shared_ptr<Tracks> tracks = std::make_shared<Tracks>();
    std::shared_ptr<host::ProcessorHost> processors;
};

TEST_F(BenchmarkTest, RefusedRunsStoreNothing) {
    ASSERT_TRUE(processors);
    tracks->set("wave", audio, "wave");
    tracks->set("flac", audio, "flac");
    tracks->set("gone", dir / "missing.wav", "wav");
    struct Case {
        std::string track;
        std::vector<std::string> providers;
        std::string error;
    };
    const std::string too_few = "choose at least two different installed providers to benchmark";
    const std::string no_wav = "choose an available WAV track to benchmark";
    const std::vector<Case> cases{
        {"t1", {}, too_few},
        {"t1", {std::string(kDsp)}, too_few},
        {"t1", {std::string(kDsp), std::string(kMusicTempo), std::string(kDsp)}, too_few},
        {"nope", {std::string(kDsp), std::string(kMusicTempo)}, no_wav},
        {"wave", {std::string(kDsp), std::string(kMusicTempo)}, no_wav},
        {"flac", {std::string(kDsp), std::string(kMusicTempo)}, no_wav},
        {"t1", {std::string(kDsp), "vx.nope"}, "benchmark processor is unavailable: vx.nope"},
        // aubio is for evaluation only and has not been acknowledged
        {"t1",
         {std::string(kDsp), std::string(kAubio)},
         "processor acknowledgement is required before private evaluation"},
    };
    for (const auto& c : cases) {
        auto r = queue(c.track, c.providers);
        ASSERT_FALSE(r) << c.track;
        EXPECT_EQ(r.error().display(), c.error) << c.track;
        EXPECT_EQ(r.error().kind(), errors::ProcessorError::Kind::Message) << c.track;
    }
    // The audio cannot be hashed: the file system's error.
    auto gone = queue("gone", {std::string(kDsp), std::string(kMusicTempo)});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), errors::ProcessorError::Kind::Io);
    expect_nothing_stored();
}

TEST_F(BenchmarkTest, AnAcknowledgementOfAnOlderVersionDoesNotCount) {
    ASSERT_TRUE(processors);
    installed->install("vx.lab.tempo", "1.0.0");
    ASSERT_TRUE(rt.sync([&] { return processors->acknowledge("vx.lab.tempo"); }));
    installed->install("vx.lab.tempo", "2.0.0");
    auto r = queue("t1", {std::string(kDsp), "vx.lab.tempo"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "processor acknowledgement is required before private evaluation");
    expect_nothing_stored();
    // Acknowledged for the current version it is accepted.
    ASSERT_TRUE(rt.sync([&] { return processors->acknowledge("vx.lab.tempo"); }));
    auto ok = queue("t1", {std::string(kDsp), "vx.lab.tempo"});
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(ok->run.providers[1],
              (ProcessorBenchmarkProvider{"vx.lab.tempo",
                                          "Lab detector",
                                          "2.0.0",
                                          {kBpm},
                                          ProcessorLegalStatus::EvaluationOnly}));
}

TEST_F(BenchmarkTest, ARunQueuesOneJobPerProviderAndShowsTheirResults) {
    ASSERT_TRUE(processors);
    // An ordinary analysis first: the first-start default detects tempo and key.
    tracks->gate = true;
    ASSERT_TRUE(rt.sync([&] { return processors->schedule_analysis("t1"); }));
    ASSERT_TRUE(eventually([&] {
        auto jobs = processors->jobs("t1").value();
        return jobs.size() == 1 && jobs[0].status == ProcessorJobStatus::Done;
    }));
    tracks->gate = false;

    const std::vector<std::string> chosen{std::string(kMusicTempo), std::string(kDsp),
                                          std::string(kEssentia)};
    auto made = queue("t1", chosen);
    ASSERT_TRUE(made) << made.error().display();
    const auto& run = made->run;
    EXPECT_EQ(run.id.size(), 36u);
    EXPECT_EQ(run.track_id, "t1");
    EXPECT_EQ(run.source_sha256, digest());
    EXPECT_EQ(run.created_at, run.updated_at);
    EXPECT_GT(run.created_at, 0);
    ASSERT_EQ(run.providers.size(), 3u);
    EXPECT_EQ(run.providers[0],
              (ProcessorBenchmarkProvider{std::string(kMusicTempo),
                                          "MusicTempo",
                                          "1.0.3",
                                          {kBpm},
                                          ProcessorLegalStatus::CommercialCandidate}));
    EXPECT_EQ(run.providers[1],
              (ProcessorBenchmarkProvider{std::string(kDsp),
                                          "Quarn DSP",
                                          "1.0.0",
                                          {kBpm, kKey},
                                          ProcessorLegalStatus::CommercialCandidate}));
    // Evaluation-only, but without a capability there is nothing to acknowledge.
    EXPECT_EQ(run.providers[2], (ProcessorBenchmarkProvider{std::string(kEssentia),
                                                            "Essentia (not in this build)",
                                                            "0.1.3",
                                                            {},
                                                            ProcessorLegalStatus::EvaluationOnly}));

    ASSERT_EQ(made->jobs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& job = made->jobs[i];
        EXPECT_EQ(job.plugin_id, chosen[i]);
        EXPECT_EQ(job.plugin_version, run.providers[i].version);
        EXPECT_EQ(job.capabilities, run.providers[i].capabilities);
        EXPECT_EQ(job.status, ProcessorJobStatus::Queued);
        EXPECT_EQ(job.attempts, 0u);
        EXPECT_EQ(job.benchmark_id, run.id);
        EXPECT_EQ(job.created_at, run.created_at);
        EXPECT_FALSE(job.error);
    }
    // The stored jobs carry the digest and the empty configuration's hash.
    const auto stored = processors->scheduler().store().jobs().value();
    for (const auto& job : stored) {
        if (job.view.benchmark_id != run.id) continue;
        EXPECT_EQ(job.source_sha256, digest());
        EXPECT_EQ(job.config_hash, config::processor_config_hash({}));
        EXPECT_TRUE(job.config.empty());
    }
    // The earlier analysis by the same version of a chosen provider, on the same audio, is
    // shown at once.
    ASSERT_EQ(made->results.size(), 2u);
    for (const auto& r : made->results) {
        EXPECT_EQ(r.record.plugin_id, kDsp);
        EXPECT_EQ(r.record.source_sha256, digest());
        EXPECT_FALSE(r.peak_memory_bytes);
    }

    // Let the runner take the jobs.
    tracks->gate = true;
    ASSERT_TRUE(eventually(
        [&] {
            const auto views = processors->benchmarks().value();
            if (views.size() != 1) return false;
            return std::all_of(views[0].jobs.begin(), views[0].jobs.end(), [](const auto& j) {
                return j.status == ProcessorJobStatus::Done ||
                       j.status == ProcessorJobStatus::Error;
            });
        },
        std::chrono::seconds(60)));
    const auto view = processors->benchmarks().value().at(0);
    EXPECT_EQ(view.jobs[0].status, ProcessorJobStatus::Done);
    EXPECT_EQ(view.jobs[1].status, ProcessorJobStatus::Done);
    EXPECT_EQ(view.jobs[2].status, ProcessorJobStatus::Error);
    EXPECT_GE(view.run.updated_at, view.run.created_at);
    const auto tempo = std::find_if(view.results.begin(), view.results.end(), [](const auto& r) {
        return r.record.plugin_id == kMusicTempo;
    });
    ASSERT_NE(tempo, view.results.end());
    const auto bpm = double(std::get<BpmDetectionValueV1>(tempo->record.result.value).bpm);
    // within one 0.01 s onset frame of the 0.5 s beat
    EXPECT_GT(bpm, 60 / 0.51);
    EXPECT_LT(bpm, 60 / 0.49);
    EXPECT_EQ(view.results.size(), 3u); // dsp's tempo and key, music-tempo's tempo
}

TEST_F(BenchmarkTest, RunsAreListedNewestFirst) {
    ASSERT_TRUE(processors);
    const auto& store = processors->scheduler().store();
    for (auto [id, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"run-a", 100}, {"run-b", 300}, {"run-c", 300}}) {
        quarn_contract::processors::ProcessorBenchmarkRun run;
        run.id = id;
        run.track_id = "t1";
        run.source_sha256 = digest();
        run.created_at = at;
        run.updated_at = at;
        ASSERT_TRUE(rt.sync([&] { return store.save_benchmark(run, {}); }));
    }
    const auto views = processors->benchmarks().value();
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].run.id, "run-b");
    EXPECT_EQ(views[1].run.id, "run-c");
    EXPECT_EQ(views[2].run.id, "run-a");
    for (const auto& v : views) {
        EXPECT_TRUE(v.jobs.empty());
        EXPECT_TRUE(v.results.empty()); // no providers, so no result matches
    }
}

// An export reported written is on the device: synced, renamed over the target, folder synced.
TEST_F(BenchmarkTest, AnExportIsDurableBeforeItIsReportedWritten) {
    ASSERT_TRUE(processors);
    auto made = queue("t1", {std::string(kDsp), std::string(kMusicTempo)});
    ASSERT_TRUE(made) << made.error().display();
    const auto target = dir / "exports" / "bench.json";
    std::filesystem::create_directories(target.parent_path());
    quarn_test::SyncLog log;
    auto wrote = export_to(made->run.id, std::make_shared<Dialog>(target.string()));
    ASSERT_TRUE(wrote) << wrote.error().display();
    EXPECT_TRUE(quarn_test::replaced_durably(log, target));
}

TEST_F(BenchmarkTest, ExportWritesTheRunWhereTheDialogSays) {
    ASSERT_TRUE(processors);
    auto made = queue("t1", {std::string(kDsp), std::string(kMusicTempo)});
    ASSERT_TRUE(made) << made.error().display();
    const auto id = made->run.id;
    const auto target = dir / "exports" / "bench.json";
    std::filesystem::create_directories(target.parent_path());
    // An older, longer file is replaced whole.
    quarn_test::write_file(target, std::string(100000, 'x'));

    auto dialog = std::make_shared<Dialog>(target.string());
    auto wrote = export_to(id, dialog);
    ASSERT_TRUE(wrote) << wrote.error().display();
    EXPECT_TRUE(*wrote);
    // The file was staged beside the target and renamed over it: nothing else is left there.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"bench.json"});
    ASSERT_EQ(dialog->asked.size(), 1u);
    EXPECT_EQ(dialog->asked[0], (std::vector<std::string>{
                                    "Export processor benchmark",
                                    "quarn-processor-benchmark-" + id + ".json", "JSON", "json"}));

    const auto text = read_file(target);
    EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"exportedAt\": ", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.back(), '}');
    auto doc = quarn_json::parse(text);
    ASSERT_TRUE(doc);
    const auto& top = doc->as_object();
    std::vector<std::string> keys;
    for (const auto& member : top)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "exportedAt", "benchmark"}));
    EXPECT_GT(top.at("exportedAt").as_uint64(), 0u);
    const auto& bench = top.at("benchmark").as_object();
    std::vector<std::string> bench_keys;
    for (const auto& member : bench)
        bench_keys.emplace_back(member.key());
    EXPECT_EQ(bench_keys, (std::vector<std::string>{"id", "trackId", "sourceSha256", "providers",
                                                    "createdAt", "updatedAt", "jobs", "results"}));
    EXPECT_EQ(bench.at("id").as_string(), id);
    EXPECT_EQ(bench.at("jobs").as_array().size(), 2u);
    // Nested members sit one more level in.
    EXPECT_NE(text.find("\n  \"benchmark\": {\n    \"id\": \"" + id + "\""), std::string::npos);
    EXPECT_NE(text.find("\"results\": []"), std::string::npos);

    // No path chosen, or an empty one: nothing is written.
    const auto other = dir / "exports" / "other.json";
    auto none = std::make_shared<Dialog>(std::nullopt);
    EXPECT_EQ(export_to(id, none).value(), false);
    auto empty = std::make_shared<Dialog>(std::string());
    EXPECT_EQ(export_to(id, empty).value(), false);
    EXPECT_FALSE(std::filesystem::exists(other));

    auto unknown = export_to("no-such-run", std::make_shared<Dialog>(other.string()));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "benchmark is unavailable");
    EXPECT_FALSE(std::filesystem::exists(other));

    auto unwritable =
        export_to(id, std::make_shared<Dialog>((dir / "no-dir" / "bench.json").string()));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind(), errors::ProcessorError::Kind::Io);
    EXPECT_FALSE(unwritable.error().display().empty());
}

TEST(BenchmarkFileNameTest, NamesTheRun) {
    EXPECT_EQ(host::benchmark_file_name("abc"), "quarn-processor-benchmark-abc.json");
}

} // namespace

} // namespace benchmark_test
