// Every store the program keeps on disk, each through the call that changes it: when the call
// has returned, the file there was synced under a temporary name of its own, renamed, and its
// folder synced with it. A power cut then keeps the change, and every change before it. A store
// that writes a document not in this table is a store no one checked; the caches that are written
// unsynced (AtomicOptions::rebuildable_cache) are the only documents without a row.
#include "stores_fixture.hpp"

#include "quarn_adapters/proof.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_adopt/adopt.hpp"
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"
#include "quarn_cloud/local.hpp"
#include "quarn_cloud/store.hpp"
#include "quarn_core/vexlo/stores.hpp"
#include "quarn_engine/defaults.hpp"
#include "quarn_engine_ace/actions_probe.hpp"
#include "quarn_hardware/perf.hpp"
#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_media/export.hpp"
#include "quarn_pair/table.hpp"
#include "quarn_plugins/model_licenses.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_processors/store.hpp"
#include "quarn_queue/store.hpp"
#include "quarn_sidecar/gpu_fallback.hpp"
#include "quarn_sidecar/leftovers.hpp"
#include "quarn_stems/store.hpp"
#include "quarn_storage/agent_switches.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/cost_meter.hpp"
#include "quarn_storage/diag.hpp"
#include "quarn_storage/diag/bundle.hpp"
#include "quarn_storage/diag/profile.hpp"
#include "quarn_storage/renderer_prefs.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_storage/update_settings.hpp"
#include "quarn_training/store.hpp"
#include "quarn_trust/install_id.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_shell/services.hpp"

#include "classic_profile.hpp"
#include "probe_double.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/queue_rules.hpp"
#include "quarn_test/safetensors.hpp"
#include "quarn_test/sync_log.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>

namespace store_replace_test {

namespace {

using namespace store_durability_test;

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

external_analysis_types::AnalysisResult analysis_result() {
    auto parsed = external_analysis_parse::parse_analysis_result(
        R"({"v":1,"handoffId":"h1","sentAt":"2026-05-01","ref":"quarn:track:)" + kA +
        R"(","tool":{"id":"com.vexlo.meter","version":"2.0"},"summary":{"bpm":128,"key":"G minor"},)"
        R"("analysis":{"schema":"meter.v1","data":{"bands":[1,2]}}})");
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : external_analysis_types::AnalysisResult{};
}

// The pairs file's writer as the Core gives it.
class CoreWriter final : public vexlo_protocol::pair::store::AtomicWrite {
public:
    std::expected<void, std::error_code> write(const fs::path& path,
                                               std::string_view bytes) const override {
        return quarn_core::vexlo::stores::StorageAtomic{}.write(path, bytes);
    }
};

quarn_contract::adapters::AdapterImportDisclosure disclosure() {
    quarn_contract::adapters::AdapterImportDisclosure d;
    d.details.display_name = "Night";
    d.acknowledged_at = 1700000000000;
    return d;
}

quarn_adopt::state::Time adopted_at() {
    using namespace std::chrono;
    return sys_days{year{2026} / 1 / 15} + hours{9} + minutes{30} + seconds{5};
}

// A classic profile at "classic/Quarn" of the fixture's folder, adopted.
quarn_adopt::Result<quarn_adopt::Adoption> adopt_classic(StoresFixture& f) {
    const fs::path profile = f.dir / "classic" / "Quarn";
    quarn_adopt_test::write_classic_profile(profile);
    quarn_adopt_test::ProbeDouble probes;
    return quarn_adopt::adopt::adopt(profile, {"2.1.0", 1 << 30, adopted_at()}, probes);
}

// Each case makes its change and names the files the call replaced; `prepare` runs before the
// syncs are watched.
struct Case {
    std::string name;
    std::function<void(StoresFixture&)> prepare;
    std::function<std::vector<fs::path>(StoresFixture&)> act;
};

std::vector<Case> library_cases() {
    const auto nothing = [](StoresFixture&) {};
    return {
        {"library.json, a rename", nothing,
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.library->rename_track(kA, "Renamed")));
             return std::vector<fs::path>{f.root / "library.json"};
         }},
        {"playlists.json, the first playlist", nothing,
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.library->create_playlist("Mix")));
             return std::vector<fs::path>{f.root / "playlists.json"};
         }},
        {"playlists.json, a rename",
         [](StoresFixture& f) {
             auto made = run_awaitable(f.library->create_playlist("Mix"));
             ASSERT_OK(made);
             f.id = made->id;
         },
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.library->rename_playlist(f.id, "Other")));
             return std::vector<fs::path>{f.root / "playlists.json"};
         }},
        {"a playlist exported as M3U",
         [](StoresFixture& f) {
             auto made = run_awaitable(f.library->create_playlist("Road Trip"));
             ASSERT_OK(made);
             ASSERT_OK(run_awaitable(f.library->add_to_playlist(made->id, kA)));
             f.id = made->id;
         },
         [](StoresFixture& f) {
             auto exported = run_awaitable(f.library->export_playlist_m3u(f.id));
             EXPECT_OK(exported);
             return std::vector<fs::path>{exported ? fs::path(exported->path) : fs::path()};
         }},
        {"workspaces.json, the first workspace", nothing,
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.library->create_workspace("Drums", {})));
             return std::vector<fs::path>{f.root / "workspaces.json"};
         }},
        {"persona.json, a rename", [](StoresFixture& f) { f.id = f.make_persona(); },
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.personas.rename(f.id, "Dawn")));
             return std::vector<fs::path>{f.root / "personas" / f.id / "persona.json"};
         }},
        {"attachment.json", nothing,
         [](StoresFixture& f) {
             track_attachments::TrackAttachment a;
             a.track_id = kA;
             a.plugin_id = "vx.tool";
             a.plugin_version = "1.0.0";
             a.kind = "report";
             a.status = "ok";
             a.content_sha256 = "0123456789abcdef" + std::string(48, 'e');
             a.created_at = *quarn_json::Finite::make(1700000000000.0);
             EXPECT_TRUE(run_awaitable(f.attachments.record(a)));
             return std::vector<fs::path>{*f.attachments.job_dir(kA, "vx.tool", a.content_sha256) /
                                          "attachment.json"};
         }},
        {"an external analysis, record and data", nothing,
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.external.store(kA, analysis_result())));
             return files_in(f.external.root() / kA);
         }},
        {"an external analysis applied",
         [](StoresFixture& f) {
             auto stored = run_awaitable(f.external.store(kA, analysis_result()));
             ASSERT_OK(stored);
             f.id = stored->record_id;
         },
         [](StoresFixture& f) {
             EXPECT_OK(run_awaitable(f.external.apply_bpm_key(kA, f.id)));
             std::vector<fs::path> applied;
             for (const auto& file : files_in(f.external.root() / kA))
                 if (file.filename().string().find(f.id) == std::string::npos)
                     applied.push_back(file);
             EXPECT_EQ(applied.size(), 1u);
             return applied;
         }},
    };
}

// The stores of the other libraries, each in a folder of the fixture's own.
std::vector<Case> store_cases() {
    const auto nothing = [](StoresFixture&) {};
    return {
        {"the generation queue", nothing,
         [](StoresFixture& f) {
             const fs::path file = f.dir / "generation-queue.json";
             quarn_queue::store::FileQueueStore store(
                 file, std::make_shared<quarn_test::OpenQueueRules>());
             EXPECT_TRUE(run_awaitable(store.load()));
             EXPECT_TRUE(run_awaitable(store.replace(quarn_queue::store::QueueDocument{})));
             return std::vector<fs::path>{file};
         }},
        {"the stem job store", nothing,
         [](StoresFixture& f) {
             const fs::path file = f.dir / "stem-jobs.json";
             quarn_stems::store::StemStore store(file);
             run_awaitable(store.load());
             quarn_stems::store::StemJob j;
             j.id = "j1";
             j.track_id = kA;
             j.provider_id = "vx.demucs";
             j.provider_name = "Demucs";
             j.provider_version = "1.2.0";
             j.source_sha256 = std::string(64, 'a');
             j.stage = "queued";
             j.created_at = 1000;
             j.updated_at = 1001;
             EXPECT_TRUE(run_awaitable(store.save_job(j)));
             return std::vector<fs::path>{file};
         }},
        {"the processor job store", nothing,
         [](StoresFixture& f) {
             const fs::path file = f.dir / "processor-jobs.json";
             quarn_processors::store::ProcessorStore store(file);
             run_awaitable(store.load());
             quarn_processors::store::ProcessorJob j;
             j.view.id = "j1";
             j.view.track_id = kA;
             j.view.plugin_id = "vx.test.p";
             j.view.plugin_version = "1.0.0";
             j.view.created_at = 10;
             j.view.updated_at = 11;
             j.source_sha256 = std::string(64, 'b');
             EXPECT_TRUE(run_awaitable(store.save_job(j)));
             return std::vector<fs::path>{file};
         }},
        {"the training jobs", nothing,
         [](StoresFixture& f) {
             const fs::path file = f.dir / "training" / "jobs.json";
             quarn_training::store::FileTrainingStore store(file);
             (void)run_awaitable(store.load());
             EXPECT_TRUE(run_awaitable(store.replace(quarn_training::store::TrainingDocument{})));
             return std::vector<fs::path>{file};
         }},
        {"the style adapter library, an import", nothing,
         [](StoresFixture& f) {
             const fs::path source = f.dir / "style.safetensors";
             write_file(source, quarn_test::safetensors_bytes(32));
             const auto library =
                 quarn_adapters::library::AdapterLibrary::with_system_clock(f.dir / "adapters");
             EXPECT_TRUE(run_awaitable(library.import(source, disclosure())));
             return std::vector<fs::path>{library.document()};
         }},
        {"the style adapter library, a removal",
         [](StoresFixture& f) {
             const fs::path source = f.dir / "style.safetensors";
             write_file(source, quarn_test::safetensors_bytes(32));
             const auto library =
                 quarn_adapters::library::AdapterLibrary::with_system_clock(f.dir / "adapters");
             auto imported = run_awaitable(library.import(source, disclosure()));
             ASSERT_TRUE(imported);
             f.id = imported->id;
         },
         [](StoresFixture& f) {
             const auto library =
                 quarn_adapters::library::AdapterLibrary::with_system_clock(f.dir / "adapters");
             EXPECT_TRUE(run_awaitable(library.remove(f.id)));
             return std::vector<fs::path>{library.document()};
         }},
        {"a compatibility proof's record", nothing,
         [](StoresFixture& f) {
             const std::string id = "3f2b8c1e-0a4d-4c7e-9b1a-5d6e7f8a9b0c";
             EXPECT_TRUE(run_awaitable(quarn_adapters::proof::write_proof_record(
                 f.dir / "data", id,
                 quarn_json::Value(quarn_json::Object{{"outcome", "failed"}}))));
             std::vector<fs::path> out;
             for (const auto& e : fs::recursive_directory_iterator(f.dir / "data"))
                 if (e.path().filename() == "proof.json") out.push_back(e.path());
             return out;
         }},
        {"the assistance providers' settings and keys", nothing,
         [](StoresFixture& f) {
             const fs::path folder = f.dir / "data";
             quarn_cloud::store::FileCloudStore store(folder);
             EXPECT_TRUE(run_awaitable(
                 store.save_settings(quarn_cloud::store::CloudSettingsDocument::fresh())));
             EXPECT_TRUE(run_awaitable(store.save_keys_object(quarn_json::Object{})));
             return std::vector<fs::path>{folder / "cloud-providers.json",
                                          folder / "cloud-provider-keys.json"};
         }},
        {"the local assistance settings", nothing,
         [](StoresFixture& f) {
             quarn_cloud::local::FileLocalStore store(f.dir / "data");
             EXPECT_TRUE(run_awaitable(store.save(quarn_cloud::local::LocalSettings{})));
             return files_in(f.dir / "data");
         }},
        {"the model licence acknowledgements", nothing,
         [](StoresFixture& f) {
             quarn_plugins::model_licenses::ModelLicenseStore store(f.dir / "model-licenses.json");
             quarn_contract::model_license::ModelLicenseAcknowledgement a;
             a.plugin_id = "vx.quarn.engine.acestep";
             a.model = "turbo";
             a.revision = "r1";
             a.spdx = "MIT";
             a.acknowledged_at = *quarn_json::Finite::make(1700000000000.0);
             EXPECT_TRUE(store.record({a}));
             return std::vector<fs::path>{store.path()};
         }},
        {"a pack's active version", nothing,
         [](StoresFixture& f) {
             const quarn_plugins::paths::PluginPaths paths(f.dir / "plugins");
             fs::create_directories(f.dir / "plugins" / "vx.quarn.engine.acestep");
             EXPECT_TRUE(paths.write_pointer("vx.quarn.engine.acestep", "1.2.0"));
             return std::vector<fs::path>{f.dir / "plugins" / "vx.quarn.engine.acestep" /
                                          "current.txt"};
         }},
        {"the packs' last use", nothing,
         [](StoresFixture& f) {
             fs::create_directories(f.dir / "plugins");
             EXPECT_TRUE(quarn_plugins::last_used::write_last_used(
                 f.dir / "plugins", {{"vx.quarn.engine.acestep", 1700000000000.0}}));
             return std::vector<fs::path>{f.dir / "plugins" / "last-used.json"};
         }},
        {"the install id", nothing,
         [](StoresFixture& f) {
             quarn_trust::install_id::InstallIdStore store(f.dir / "install-id");
             EXPECT_TRUE(store.install_id());
             return std::vector<fs::path>{store.path()};
         }},
        {"the diagnostics install id, level and settings of the profile", nothing,
         [](StoresFixture& f) {
             const fs::path profile = f.dir / "profile";
             fs::create_directories(profile);
             EXPECT_FALSE(quarn_storage::diag::bundle::get_install_id(profile).empty());
             EXPECT_TRUE(quarn_storage::diag::profile::write_level(
                 profile, quarn_storage::diag::redact::DiagLevel::Verbose));
             return files_in(profile);
         }},
        {"the agent switches", nothing,
         [](StoresFixture& f) {
             const fs::path data = f.dir / "data";
             fs::create_directories(data);
             EXPECT_TRUE(run_awaitable(quarn_storage::agent_policy::write_policy(data, {true})));
             EXPECT_TRUE(
                 run_awaitable(quarn_storage::agent_connections::write_connections(data, true)));
             return files_in(data);
         }},
        {"the cost meter settings", nothing,
         [](StoresFixture& f) {
             quarn_storage::cost_meter::CostStore store(f.dir / "cost-meter.json");
             EXPECT_TRUE(run_awaitable(store.save(quarn_contract::cost_meter::default_settings())));
             return std::vector<fs::path>{store.path()};
         }},
        {"the performance settings", nothing,
         [](StoresFixture& f) {
             const quarn_hardware::perf::PerfStore store(f.dir / "perf-settings.json", 8);
             EXPECT_TRUE(store.set(2, quarn_hardware::perf::PerfProfile::Custom));
             return std::vector<fs::path>{store.path()};
         }},
        {"the engines' compute records", nothing,
         [](StoresFixture& f) {
             quarn_sidecar::gpu_fallback::FileComputeStore store(f.dir / "engine-compute.json",
                                                                 "linux|cpu|1");
             EXPECT_TRUE(store.set("vx.quarn.engine.acestep", "1.2.0",
                                   quarn_sidecar::gpu_fallback::ComputeRecord{
                                       quarn_sidecar::gpu_fallback::ComputeMode::Cpu,
                                       "2026-01-15T09:30:05.000Z", "out of memory"}));
             return std::vector<fs::path>{store.path()};
         }},
        {"the record of this process's sidecars", nothing,
         [](StoresFixture& f) {
             const fs::path record = f.dir / "sidecars";
             quarn_sidecar::leftovers::end_leftovers(record);
             return std::vector<fs::path>{record};
         }},
        {"the default engines", nothing,
         [](StoresFixture& f) {
             const quarn_engine::defaults::EngineDefaults store(f.dir / "engine-defaults.json");
             EXPECT_TRUE(store.set_default_engine("music.generate", "vx.quarn.engine.acestep"));
             return std::vector<fs::path>{store.path()};
         }},
        {"the engine actions self-test's evidence", nothing,
         [](StoresFixture& f) {
             quarn_engine_ace::actions_probe::FsProbeStore store(f.dir.path());
             EXPECT_TRUE(run_awaitable(store.persist({}, "RIFFsource", "RIFFresult")));
             return std::vector<fs::path>{store.media_path(false), store.media_path(true),
                                          store.evidence_path()};
         }},
        {"the paired devices", nothing,
         [](StoresFixture& f) {
             const fs::path file = f.dir / "pairing" / "devices.json";
             fs::create_directories(file.parent_path());
             quarn_pair::table::DevicesDoc doc;
             doc.core_id = "core-1";
             doc.core_name = "Studio";
             EXPECT_TRUE(quarn_pair::table::save(file, doc));
             return std::vector<fs::path>{file};
         }},
        {"the storage location", nothing,
         [](StoresFixture& f) {
             const fs::path profile = f.dir / "profile";
             EXPECT_TRUE(quarn_storage::storage::write_settings(
                 profile, {std::string((f.dir / "heavy").string()), std::nullopt}));
             return std::vector<fs::path>{profile / "storage-location.json"};
         }},
        {"the record of a storage location set aside",
         [](StoresFixture& f) {
             write_file(f.dir / "profile" / "storage-location.json", "{ torn");
         },
         [](StoresFixture& f) {
             const quarn_storage::storage::Storage storage(f.dir / "profile");
             EXPECT_TRUE(storage.read_settings());
             return std::vector<fs::path>{f.dir / "profile" / "storage-location.recovered.json"};
         }},
        {"the renderer's preferences", nothing,
         [](StoresFixture& f) {
             quarn_storage::renderer_prefs::RendererPrefsStore store(f.dir / "profile");
             EXPECT_TRUE(run_awaitable(store.set("quarn.skin", "dark")));
             return std::vector<fs::path>{store.path()};
         }},
        {"the update settings", nothing,
         [](StoresFixture& f) {
             const quarn_storage::update_settings::UpdateSettingsStore store(f.dir / "profile");
             EXPECT_TRUE(store.set_automatic(false));
             return std::vector<fs::path>{store.path()};
         }},
        {"the adoption marker", nothing,
         [](StoresFixture& f) {
             const fs::path profile = f.dir / "profile";
             fs::create_directories(profile);
             EXPECT_TRUE(quarn_adopt::state::write_marker(
                 profile, {1, "2026-01-15T09:30:05.042Z", std::nullopt, std::nullopt}));
             return std::vector<fs::path>{profile / "wevo-adopted.json"};
         }},
        {"the adoption's manifest and marker, an adoption", nothing,
         [](StoresFixture& f) {
             auto adopted = adopt_classic(f);
             EXPECT_TRUE(adopted) << adopted.error().display();
             if (!adopted) return std::vector<fs::path>{};
             return std::vector<fs::path>{adopted->backup / "adopt-manifest.json",
                                          f.dir / "classic" / "Quarn" / "wevo-adopted.json"};
         }},
        {"an adoption's plan", nothing,
         [](StoresFixture& f) {
             const fs::path plan = f.dir / "shell-adopt-20260115T093005" / "adopt-plan.json";
             fs::create_directories(plan.parent_path());
             quarn_adopt::manifest::Manifest m;
             m.created_at = "2026-01-15T09:30:05.000Z";
             EXPECT_TRUE(m.write(plan));
             return std::vector<fs::path>{plan};
         }},
        {"a restore's list",
         [](StoresFixture& f) {
             auto adopted = adopt_classic(f);
             ASSERT_TRUE(adopted) << adopted.error().display();
             f.id = adopted->backup.string();
         },
         [](StoresFixture& f) {
             quarn_adopt_test::ProbeDouble probes;
             auto folders = quarn_adopt::restore::restore(
                 f.id, f.dir / "classic" / "Quarn", adopted_at() + std::chrono::hours(3), probes);
             EXPECT_TRUE(folders) << folders.error().display();
             std::vector<fs::path> lists;
             if (folders)
                 for (const auto& folder : *folders)
                     lists.push_back(folder / "restore-list.json");
             EXPECT_FALSE(lists.empty());
             return lists;
         }},
        {"the shell's safe mode flag", nothing,
         [](StoresFixture& f) {
             EXPECT_TRUE(vexlo_shell::services::safe_mode::SafeMode::enter(f.dir / "profile",
                                                                           "crashed twice"));
             return std::vector<fs::path>{f.dir / "profile" / "safe-mode"};
         }},
        {"the last diagnostics reference", nothing,
         [](StoresFixture& f) {
             boost::asio::io_context io;
             const fs::path profile = f.dir / "profile";
             fs::create_directories(profile);
             auto diag = quarn_storage::diag::Diagnostics::create(io.get_executor(), profile, {},
                                                                  nullptr, nullptr, nullptr);
             diag->remember_ref("diag-0123456789abcdef");
             return std::vector<fs::path>{profile / "diag-last-ref"};
         }},
        {"the sibling applications' pairs, a grant", nothing,
         [](StoresFixture& f) {
             auto store = vexlo_protocol::pair::pairs::PairStore::open(
                 f.dir.path(), std::make_shared<CoreWriter>());
             EXPECT_TRUE(store.mint("com.example.sibling", "Sibling", {"analysis.result"}));
             return std::vector<fs::path>{store.path()};
         }},
        {"the sibling applications' pairs", nothing,
         [](StoresFixture& f) {
             const fs::path file = f.dir / "vexlo" / "pairs.json";
             fs::create_directories(file.parent_path());
             EXPECT_TRUE(quarn_core::vexlo::stores::StorageAtomic{}.write(file, "{}"));
             return std::vector<fs::path>{file};
         }},
        {"an exported take", nothing,
         [](StoresFixture& f) {
             const fs::path target = f.dir / "Exports" / "Take.wav";
             fs::create_directories(target.parent_path());
             const std::string wav = wav_bytes(16);
             EXPECT_TRUE(quarn_media::export_::save_file(target, bytes_of(wav),
                                                         quarn_media::export_::Existing::Keep));
             return std::vector<fs::path>{target};
         }},
    };
}

TEST(Durability, EveryDocumentIsReplacedDurablyBeforeItsCallReturns) {
    auto cases = library_cases();
    for (auto& c : store_cases())
        cases.push_back(std::move(c));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoresFixture f;
        f.make_track(kA, 1);
        c.prepare(f);
        if (::testing::Test::HasFatalFailure()) return;
        quarn_test::SyncLog log;
        const auto replaced = c.act(f);
        EXPECT_FALSE(replaced.empty());
        for (const auto& file : replaced)
            EXPECT_TRUE(quarn_test::replaced_durably(log, file)) << file;
    }
}

} // namespace

} // namespace store_replace_test
