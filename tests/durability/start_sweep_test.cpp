// Every store as it starts, over documents beside which a write that died left its temporaries:
// the store removes those of its writer's naming and keeps everything else.
#include "stores_fixture.hpp"

#include "quarn_adapters/proof.hpp"
#include "quarn_adapters/store.hpp"
#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"
#include "quarn_cloud/local.hpp"
#include "quarn_cloud/store.hpp"
#include "quarn_core/vexlo/stores.hpp"
#include "quarn_engine/defaults.hpp"
#include "quarn_engine_ace/actions_probe.hpp"
#include "quarn_hardware/cache.hpp"
#include "quarn_hardware/perf.hpp"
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
#include "quarn_storage/diag/profile.hpp"
#include "quarn_storage/renderer_prefs.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_storage/update_settings.hpp"
#include "quarn_training/scratch_sweep.hpp"
#include "quarn_training/store.hpp"
#include "quarn_trust/catalog/cache.hpp"
#include "quarn_trust/install_id.hpp"
#include "vexlo_protocol/pairs.hpp"
#include "vexlo_shell/services.hpp"

#include "probe_double.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/queue_rules.hpp"

#include <boost/asio/io_context.hpp>

#include <functional>

namespace store_sweep_test {

namespace {

using namespace store_durability_test;

// The pairs file's writer as the Core gives it.
class CoreWriter final : public vexlo_protocol::pair::store::AtomicWrite {
public:
    std::expected<void, std::error_code> write(const fs::path& path,
                                               std::string_view bytes) const override {
        return quarn_core::vexlo::stores::StorageAtomic{}.write(path, bytes);
    }
};

// Each store as it starts (or as the process first uses it), over documents beside which a write
// that died left its temporaries; `documents` names them once the preparation ran.
struct StartCase {
    std::string name;
    std::function<void(StoresFixture&)> prepare;
    std::function<std::vector<fs::path>(StoresFixture&)> documents;
    std::function<void(StoresFixture&)> start;
    // Temporaries of another naming beside the document stay; false for a store whose own sweep
    // takes every temporary of its document's name.
    bool keeps_other_names = true;
};

std::vector<StartCase> start_cases() {
    const auto nothing = [](StoresFixture&) {};
    const auto one = [](fs::path p) { return std::vector<fs::path>{std::move(p)}; };
    return {
        {"the hardware report", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "hardware-report.json"); },
         [](StoresFixture& f) {
             EXPECT_FALSE(quarn_hardware::cache::ReportCache::in_dir(f.dir / "data").load("k"));
         }},
        {"the performance settings", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "perf-settings.json"); },
         [](StoresFixture& f) {
             const quarn_hardware::perf::PerfStore store(f.dir / "data" / "perf-settings.json", 8);
             EXPECT_GE(store.thread_cap(), 1u);
         }},
        {"the default engines", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "engine-defaults.json"); },
         [](StoresFixture& f) {
             const quarn_engine::defaults::EngineDefaults store(f.dir / "data" /
                                                                "engine-defaults.json");
         }},
        {"the catalogue cache pairs", nothing,
         [](StoresFixture& f) {
             // Named here, not by a cache: making one is the start.
             const fs::path c = f.dir / "cache";
             return std::vector<fs::path>{c / "catalog-v1.json", c / "catalog-v1.json.sig",
                                          c / "catalog-v2.json", c / "catalog-v2.json.sig"};
         },
         [](StoresFixture& f) {
             const quarn_trust::catalog::cache::CatalogCache cache(f.dir / "cache");
             EXPECT_FALSE(cache.read(quarn_trust::catalog::cache::CatalogKind::V2));
         }},
        {"the install id", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "install-id"); },
         [](StoresFixture& f) {
             quarn_trust::install_id::InstallIdStore store(f.dir / "data" / "install-id");
             EXPECT_TRUE(store.install_id());
         }},
        {"the cost meter settings", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "cost-meter.json"); },
         [](StoresFixture& f) {
             const quarn_storage::cost_meter::CostStore store(f.dir / "data" / "cost-meter.json");
             (void)store.load();
         }},
        {"a persona's document, and a persona staged when the process died",
         [](StoresFixture& f) {
             f.id = f.make_persona();
             fs::create_directories(f.root / "personas" / ".staging-01hf7yat00bbbbbbbbbbbbbbbb");
             write_file(f.root / "personas" / ".staging-01hf7yat00bbbbbbbbbbbbbbbb" /
                            "persona.json",
                        "{}");
         },
         [one](StoresFixture& f) { return one(f.root / "personas" / f.id / "persona.json"); },
         [](StoresFixture& f) {
             quarn_library::personas::store::PersonaStore store(f.root / "personas");
             auto listed = run_awaitable(store.list());
             ASSERT_TRUE(listed);
             EXPECT_EQ(listed->size(), 1u);
             EXPECT_FALSE(fs::exists(f.root / "personas" / ".staging-01hf7yat00bbbbbbbbbbbbbbbb"));
         }},
        {"the engine actions self-test's evidence", nothing,
         [](StoresFixture& f) {
             const fs::path d = f.dir / "data";
             return std::vector<fs::path>{d / "engine-actions-probe" / "source.wav",
                                          d / "engine-actions-probe" / "result.wav",
                                          d / "engine-actions-probe.json"};
         },
         [](StoresFixture& f) {
             const quarn_engine_ace::actions_probe::FsProbeStore store(f.dir / "data");
             (void)store;
         }},
        {"the engines' compute records", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "engine-compute.json"); },
         [](StoresFixture& f) {
             quarn_sidecar::gpu_fallback::FileComputeStore store(
                 f.dir / "data" / "engine-compute.json", "linux|cpu|1");
             EXPECT_FALSE(store.get("vx.quarn.engine.acestep", "1.2.0"));
         }},
        {"the diagnostics install id, level and last reference", nothing,
         [](StoresFixture& f) {
             namespace profile = quarn_storage::diag::profile;
             const fs::path p = f.dir / "profile";
             return std::vector<fs::path>{p / profile::kInstallIdFile, p / profile::kLevelFile,
                                          p / profile::kLastRefFile};
         },
         [](StoresFixture& f) {
             boost::asio::io_context io;
             auto diag = quarn_storage::diag::Diagnostics::create(
                 io.get_executor(), f.dir / "profile", {}, nullptr, nullptr, nullptr);
             EXPECT_FALSE(diag->last_diag_ref());
         }},
        {"a backup's manifest beside the profile, read by the start's detection",
         [](StoresFixture& f) {
             fs::create_directories(f.dir / "profile");
             write_file(f.dir / "shell-adopt-20260115T093005" / "adopt-manifest.json", "{}");
         },
         [one](StoresFixture& f) {
             return one(f.dir / "shell-adopt-20260115T093005" / "adopt-manifest.json");
         },
         [](StoresFixture& f) {
             quarn_adopt_test::ProbeDouble probes;
             EXPECT_TRUE(std::holds_alternative<quarn_adopt::state::Interrupted>(
                 quarn_adopt::state::detect(f.dir / "profile", probes)));
         }},
        {"a pack's active version pointer",
         [](StoresFixture& f) {
             write_file(f.dir / "plugins" / "vx.a" / "current.txt", "1.0.0\n");
         },
         [one](StoresFixture& f) { return one(f.dir / "plugins" / "vx.a" / "current.txt"); },
         [](StoresFixture& f) {
             const quarn_plugins::paths::PluginPaths paths(f.dir / "plugins");
             (void)paths.sweep_leftovers();
             EXPECT_EQ(paths.read_pointer("vx.a"), "1.0.0");
         }},
        {"the adoption marker", nothing,
         [one](StoresFixture& f) { return one(f.dir / "profile" / "wevo-adopted.json"); },
         [](StoresFixture& f) {
             EXPECT_FALSE(quarn_adopt::state::read_marker(f.dir / "profile"));
         }},
        {"the update settings", nothing,
         [one](StoresFixture& f) { return one(f.dir / "profile" / "update-settings.json"); },
         [](StoresFixture& f) {
             const quarn_storage::update_settings::UpdateSettingsStore store(f.dir / "profile");
             EXPECT_EQ(store.path(), f.dir / "profile" / "update-settings.json");
         }},
        {"the shell's safe mode flag", nothing,
         [one](StoresFixture& f) { return one(f.dir / "profile" / "safe-mode"); },
         [](StoresFixture& f) {
             (void)vexlo_shell::services::runtime::Runtime::start({}, f.dir / "profile", "Quarn",
                                                                  "1.0.0");
         }},
        {"the record of this process's sidecars", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "sidecars"); },
         [](StoresFixture& f) {
             quarn_sidecar::leftovers::end_leftovers(f.dir / "data" / "sidecars");
         }},
        {"a track's external analyses", nothing,
         [](StoresFixture& f) {
             const fs::path track = f.dir / "data" / "vexlo" / "analysis" / kA;
             return std::vector<fs::path>{track / "01hf7yat00cccccccccccccccc.json",
                                          track / "01hf7yat00cccccccccccccccc.data.json",
                                          track / "applied.json"};
         },
         [](StoresFixture& f) { EXPECT_OK(run_awaitable(f.external.list_for_track(kA))); }},
        {"a track's plug-in attachment", nothing,
         [one](StoresFixture& f) {
             return one(f.dir / "profile" / "vexlo" / "attachments" / kA / "com.example.tool" /
                        "0123456789abcdef" / "attachment.json");
         },
         [](StoresFixture& f) { EXPECT_OK(run_awaitable(f.attachments.list(kA))); }},
        {"a restore's set-aside folder whose list a restore that died never wrote", nothing,
         [one](StoresFixture& f) {
             return one(f.dir / "shell-pre-restore-20260115T093005" / "restore-list.json");
         },
         [](StoresFixture& f) { quarn_adopt::restore::sweep_unlisted_set_asides(f.dir.path()); }},
        {"a compatibility proof's record", nothing,
         [](StoresFixture& f) {
             auto folder = quarn_adapters::proof::proof_folder(
                 f.dir / "data", "3f2b8c1e-0a4d-4c7e-9b1a-5d6e7f8a9b0c");
             EXPECT_TRUE(folder);
             return std::vector<fs::path>{folder ? *folder / "proof.json" : fs::path()};
         },
         [](StoresFixture& f) {
             EXPECT_TRUE(run_awaitable(quarn_adapters::proof::write_proof_record(
                 f.dir / "data", "3f2b8c1e-0a4d-4c7e-9b1a-5d6e7f8a9b0c",
                 quarn_json::Value(quarn_json::Object{{"outcome", "failed"}}))));
         }},
    };
}

// The stores kept through the one document file (quarn_storage::document), each as it starts.
std::vector<StartCase> document_cases() {
    const auto nothing = [](StoresFixture&) {};
    const auto one = [](fs::path p) { return std::vector<fs::path>{std::move(p)}; };
    return {
        {"the generation queue", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "generation-queue.json"); },
         [](StoresFixture& f) {
             quarn_queue::store::FileQueueStore store(
                 f.dir / "data" / "generation-queue.json",
                 std::make_shared<quarn_test::OpenQueueRules>());
             EXPECT_TRUE(run_awaitable(store.load()));
         }},
        {"the stem job store", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "stem-jobs.json"); },
         [](StoresFixture& f) {
             quarn_stems::store::StemStore store(f.dir / "data" / "stem-jobs.json");
             run_awaitable(store.load());
             EXPECT_EQ(store.load_outcome(), quarn_storage::document::State::Missing);
         }},
        {"the processor job store", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "processor-jobs.json"); },
         [](StoresFixture& f) {
             quarn_processors::store::ProcessorStore store(f.dir / "data" / "processor-jobs.json");
             run_awaitable(store.load());
             EXPECT_EQ(store.load_outcome(), quarn_storage::document::State::Missing);
         }},
        {"the training jobs", nothing,
         [one](StoresFixture& f) { return one(f.dir / "heavy" / "training" / "jobs.json"); },
         [](StoresFixture& f) {
             quarn_training::store::FileTrainingStore store(f.dir / "heavy" / "training" /
                                                            "jobs.json");
             EXPECT_FALSE(run_awaitable(store.load()).read_only);
         }},
        {"the training folder's scans and downloads that a run that died left",
         [](StoresFixture& f) {
             const fs::path training = f.dir / "heavy" / "training";
             write_file(training / "probe-3f2b8c1e0a4d4c7e9b1a5d6e7f8a9b0c" / "scan.json", "{");
             write_file(training / "pulldown-0123456789abcdef0123456789abcdef" / "a.safetensors",
                        "weights");
         },
         [one](StoresFixture& f) { return one(f.dir / "heavy" / "training" / "jobs.json"); },
         [](StoresFixture& f) {
             const fs::path training = f.dir / "heavy" / "training";
             quarn_training::scratch_sweep::sweep_transient(training);
             EXPECT_FALSE(fs::exists(training / "probe-3f2b8c1e0a4d4c7e9b1a5d6e7f8a9b0c"));
             EXPECT_FALSE(fs::exists(training / "pulldown-0123456789abcdef0123456789abcdef"));
             quarn_training::store::FileTrainingStore store(training / "jobs.json");
             (void)run_awaitable(store.load());
         }},
        {"the work folder of a training job whose removal died", nothing,
         [one](StoresFixture& f) { return one(f.dir / "heavy" / "training" / "jobs.json"); },
         [](StoresFixture& f) {
             const fs::path training = f.dir / "heavy" / "training";
             quarn_training::store::FileTrainingStore writer(training / "jobs.json");
             (void)run_awaitable(writer.load());
             ASSERT_TRUE(run_awaitable(writer.replace(quarn_training::store::TrainingDocument{})));
             write_file(training / "tr-00000000000000aa" / "output" / "a.safetensors", "weights");
             quarn_training::store::FileTrainingStore store(training / "jobs.json");
             auto loaded = run_awaitable(store.load());
             ASSERT_TRUE(loaded.from_file);
             quarn_training::scratch_sweep::sweep_orphaned_work(training, loaded.document.jobs);
             EXPECT_FALSE(fs::exists(training / "tr-00000000000000aa"));
         }},
        {"library.json, playlists.json and workspaces.json", nothing,
         [](StoresFixture& f) {
             return std::vector<fs::path>{f.root / "library.json", f.root / "playlists.json",
                                          f.root / "workspaces.json"};
         },
         [](StoresFixture& f) {
             f.reopen();
             EXPECT_OK(run_awaitable(f.library->list_playlists()));
             EXPECT_OK(run_awaitable(f.library->list_workspaces()));
         }},
        {"the renderer's preferences", nothing,
         [one](StoresFixture& f) { return one(f.dir / "profile" / "renderer-prefs.json"); },
         [](StoresFixture& f) {
             quarn_storage::renderer_prefs::RendererPrefsStore store(f.dir / "profile");
             EXPECT_TRUE(run_awaitable(store.load()).values.empty());
         }},
        {"the agent switches", nothing,
         [](StoresFixture& f) {
             const fs::path d = f.dir / "data";
             return std::vector<fs::path>{d / "agent-policy.json", d / "agent-connections.json"};
         },
         [](StoresFixture& f) {
             EXPECT_FALSE(quarn_storage::agent_policy::read_policy(f.dir / "data"));
             EXPECT_FALSE(quarn_storage::agent_connections::read_connections(f.dir / "data"));
         }},
        {"the storage location and its recovery record", nothing,
         [](StoresFixture& f) {
             const fs::path p = f.dir / "profile";
             return std::vector<fs::path>{p / "storage-location.json",
                                          p / "storage-location.recovered.json"};
         },
         [](StoresFixture& f) {
             const quarn_storage::storage::Storage storage(f.dir / "profile");
             storage.sweep_temporaries();
             EXPECT_TRUE(storage.read_settings());
         }},
        {"the assistance providers' documents", nothing,
         [](StoresFixture& f) {
             const fs::path d = f.dir / "data";
             return std::vector<fs::path>{
                 d / "cloud-providers.json", d / "cloud-provider-keys.json",
                 d / "cloud-models-openrouter.json", d / "local-model.json"};
         },
         [](StoresFixture& f) {
             quarn_cloud::store::FileCloudStore store(f.dir / "data");
             EXPECT_TRUE(run_awaitable(store.load_settings()).is_null());
             quarn_cloud::local::FileLocalStore local(f.dir / "data");
             EXPECT_TRUE(run_awaitable(local.load()).is_null());
         }},
        {"the model licence acknowledgements and the packs' last use", nothing,
         [](StoresFixture& f) {
             return std::vector<fs::path>{f.dir / "data" / "model-licenses.json",
                                          f.dir / "plugins" / "last-used.json"};
         },
         [](StoresFixture& f) {
             quarn_plugins::model_licenses::ModelLicenseStore store(f.dir / "data" /
                                                                    "model-licenses.json");
             EXPECT_TRUE(store.list().empty());
             EXPECT_TRUE(quarn_plugins::last_used::read_last_used(f.dir / "plugins"));
         }},
        {"the sibling applications' pairs", nothing,
         [one](StoresFixture& f) { return one(f.dir / "data" / "vexlo" / "pairs.json"); },
         [](StoresFixture& f) {
             auto store = vexlo_protocol::pair::pairs::PairStore::open(
                 f.dir / "data", std::make_shared<CoreWriter>());
             EXPECT_TRUE(store.rows().empty());
         }},
        {"the paired devices", nothing,
         [one](StoresFixture& f) { return one(f.dir / "pairing" / "devices.json"); },
         [](StoresFixture& f) {
             auto loaded = quarn_pair::table::load(f.dir / "pairing" / "devices.json");
             ASSERT_TRUE(loaded);
             EXPECT_FALSE(*loaded);
         }},
        {"the style adapter library", nothing,
         [one](StoresFixture& f) { return one(f.dir / "adapters" / "library.json"); },
         [](StoresFixture& f) {
             const auto library =
                 quarn_adapters::library::AdapterLibrary::with_system_clock(f.dir / "adapters");
             EXPECT_TRUE(run_awaitable(library.list()));
         },
         // Its own sweep takes every "library.json.<anything>.tmp", its temporaries' form.
         false},
    };
}

TEST(Durability, EveryStoreSweepsWhatAWriteThatDiedLeftWhenItStarts) {
    auto cases = start_cases();
    for (auto& c : document_cases())
        cases.push_back(std::move(c));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoresFixture f;
        f.make_track(kA, 1);
        c.prepare(f);
        if (::testing::Test::HasFatalFailure()) return;
        const auto documents = c.documents(f);
        ASSERT_FALSE(documents.empty());
        std::vector<fs::path> leftovers, kept;
        for (const auto& document : documents) {
            fs::create_directories(document.parent_path());
            leftovers.push_back(quarn_storage::atomic::tmp_sibling(document, false));
            leftovers.push_back(quarn_storage::atomic::tmp_sibling(document, true));
            // Not of the writer's naming: stays.
            kept.push_back(fs::path(document.string() + ".notes.tmp"));
        }
        for (const auto& file : leftovers)
            write_file(file, "torn");
        for (const auto& file : kept)
            write_file(file, "the user's");
        c.start(f);
        for (const auto& file : leftovers)
            EXPECT_FALSE(fs::exists(file)) << file;
        if (c.keeps_other_names) {
            for (const auto& file : kept)
                EXPECT_TRUE(fs::exists(file)) << file;
        }
    }
}

} // namespace

} // namespace store_sweep_test
