// One store of the profile in a process of its own, for the power-cut test of the stores kept
// through the one document file (stores_test.cpp), which has it kill itself at a step of its
// choosing.
//
//   quarn_stores_cut_probe <store> <folder> <seed> <kill at> work|check
//
// It opens the store over the folder as the program starts it and tells what it shows, and what
// lies in the folder that a write that died or a damaged document leaves; in "work" it then waits
// for a byte (or the end) on file descriptor 4 and changes the store's values at random until it
// dies at step <kill at> (0: never) or has done its rounds. "check" ends after telling.
//
// Facts, one line each on file descriptor 3, in the order they happened:
//   shown <key> <value>            what the start shows ("-" for nothing)
//   left <name>                    a temporary still in the folder after the start
//   aside <name>                   a document set aside (it did not parse: a torn write)
//   ready                          the start is over
//   begin <key> <value> / done <key> <value>   a change began / returned success ("*": a value
//                                  the change makes itself)
//   synced-file, synced-folder     what reached the device (quarn_test/power_cut)
#include "quarn_adopt/manifest.hpp"
#include "quarn_adopt/state.hpp"
#include "quarn_engine/defaults.hpp"
#include "quarn_hardware/perf.hpp"
#include "quarn_library/external_analysis.hpp"
#include "quarn_library/external_analysis_parse.hpp"
#include "quarn_library/personas_store.hpp"
#include "quarn_library/playlists/store.hpp"
#include "quarn_library/track_attachments.hpp"
#include "quarn_pair/table.hpp"
#include "quarn_plugins/model_licenses.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_processors/store.hpp"
#include "quarn_sidecar/gpu_fallback.hpp"
#include "quarn_stems/store.hpp"
#include "quarn_storage/agent_switches.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/cost_meter.hpp"
#include "quarn_storage/renderer_prefs.hpp"
#include "quarn_storage/storage.hpp"
#include "quarn_storage/update_settings.hpp"
#include "quarn_training/pipeline.hpp"
#include "quarn_training/store.hpp"
#include "vexlo_protocol/pairs.hpp"

#include "quarn_test/power_cut.hpp"
#include "quarn_test/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace cut = quarn_test::power_cut;
using Values = std::map<std::string, std::string>;
using quarn_test::run_awaitable;

constexpr std::int64_t kNow = 1'700'000'000'000;
const std::string kTrack = "01hf7yat00aaaaaaaaaaaaaaaa";

// One store as the probe drives it: its keys, what a start shows of them, and one change.
struct Store {
    std::vector<std::string> keys;
    std::function<Values()> read;
    // Sets `key` to `value`; true when the call reported success. A value of "*" is made by the
    // change itself and told on success through `made`.
    std::function<bool(const std::string& key, const std::string& value, std::string& made)> set;
    bool values_of_its_own = false;
};

std::string text_of(const std::optional<std::string>& v) {
    return v ? *v : "-";
}

// What a start shows of each key, as `shown` reads it.
Values each_key(const std::vector<std::string>& keys,
                const std::function<std::string(const std::string&)>& shown) {
    Values out;
    for (const auto& k : keys)
        out[k] = shown(k);
    return out;
}

// The pairs store's writer, as the Core's: the atomic replacement with its syncs.
class SyncedWrite final : public vexlo_protocol::pair::store::AtomicWrite {
public:
    std::expected<void, std::error_code> write(const fs::path& path,
                                               std::string_view bytes) const override {
        auto options =
            quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
        options.mode = 0600;
        return quarn_storage::atomic::blocking::write_atomic_blocking(path, bytes, options);
    }
};

// A queue-rule-free store needs nothing more than its folder; each made as the program makes it.
Store make_store(const std::string& name, const fs::path& folder) {
    Store s;
    if (name == "renderer-prefs") {
        auto store = std::make_shared<quarn_storage::renderer_prefs::RendererPrefsStore>(
            folder, [] { return kNow; });
        s.keys = {"quarn.skin", "quarn.skin.overrides", "quarn.display.v1"};
        s.read = [store] {
            Values out;
            for (const auto& kv : run_awaitable(store->load()).values)
                out[std::string(kv.key())] =
                    kv.value().is_string() ? std::string(kv.value().get_string()) : "?";
            return out;
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            return run_awaitable(store->set(k, v)).has_value();
        };
    } else if (name == "update-settings") {
        auto store = std::make_shared<quarn_storage::update_settings::UpdateSettingsStore>(
            folder, [] { return kNow; });
        s.keys = {"automatic"};
        s.read = [store] {
            auto a = store->automatic();
            return Values{{"automatic", a ? (*a ? "1" : "0") : "-"}};
        };
        s.set = [store](const std::string&, const std::string& v, std::string&) {
            return store->set_automatic(v == "1").has_value();
        };
    } else if (name == "cost-meter") {
        auto store =
            std::make_shared<quarn_storage::cost_meter::CostStore>(folder / "cost-meter.json");
        s.keys = {"watts"};
        s.read = [store] {
            auto w = store->load().watts;
            return Values{{"watts", w ? std::to_string(static_cast<long long>(*w)) : "-"}};
        };
        s.set = [store](const std::string&, const std::string& v, std::string&) {
            auto settings = quarn_contract::cost_meter::default_settings();
            settings.watts = std::stod(v);
            return run_awaitable(store->save(settings)).has_value();
        };
    } else if (name == "agent-switches") {
        s.keys = {"policy", "connections"};
        s.read = [folder] {
            return Values{{"policy", quarn_storage::agent_policy::read_policy(folder) ? "1" : "0"},
                          {"connections",
                           quarn_storage::agent_connections::read_connections(folder) ? "1" : "0"}};
        };
        s.set = [folder](const std::string& k, const std::string& v, std::string&) {
            if (k == "policy")
                return run_awaitable(quarn_storage::agent_policy::write_policy(folder, {v == "1"}))
                    .has_value();
            return run_awaitable(
                       quarn_storage::agent_connections::write_connections(folder, v == "1"))
                .has_value();
        };
    } else if (name == "engine-defaults") {
        auto store = std::make_shared<quarn_engine::defaults::EngineDefaults>(
            folder / "engine-defaults.json", [] { return kNow; });
        s.keys = {"music.generate", "music.cover"};
        s.read = [store, keys = s.keys] {
            return each_key(
                keys, [&](const std::string& k) { return text_of(store->default_engine_for(k)); });
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            return store->set_default_engine(k, v).has_value();
        };
    } else if (name == "perf-settings") {
        auto store = std::make_shared<quarn_hardware::perf::PerfStore>(
            folder / "perf-settings.json", 64, [] { return kNow; });
        s.keys = {"threads"};
        s.read = [store] {
            const auto got = store->get();
            return Values{{"threads", got.profile == quarn_hardware::perf::PerfProfile::Custom
                                          ? std::to_string(got.custom_threads)
                                          : "-"}};
        };
        s.set = [store](const std::string&, const std::string& v, std::string&) {
            return store->set(std::stoull(v), quarn_hardware::perf::PerfProfile::Custom)
                .has_value();
        };
    } else if (name == "storage-location") {
        const quarn_storage::storage::Storage storage(folder, std::nullopt, true,
                                                      [] { return kNow; });
        storage.sweep_temporaries();
        s.keys = {"dataPath"};
        s.read = [storage] {
            auto settings = storage.read_settings();
            return Values{{"dataPath", settings ? text_of(settings->data_path) : "?"}};
        };
        s.set = [folder](const std::string&, const std::string& v, std::string&) {
            return quarn_storage::storage::write_settings(folder, {v, std::nullopt}).has_value();
        };
    } else if (name == "stem-jobs") {
        auto store = std::make_shared<quarn_stems::store::StemStore>(folder / "stem-jobs.json");
        run_awaitable(store->load());
        s.keys = {"j1", "j2", "j3"};
        s.read = [store] {
            Values out;
            for (const auto& j : store->jobs())
                out[j.id] = text_of(j.stage);
            return out;
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            quarn_stems::store::StemJob j;
            j.id = k;
            j.track_id = "01hf7yat00aaaaaaaaaaaaaaaa";
            j.provider_id = "vx.demucs";
            j.provider_name = "Demucs";
            j.provider_version = "1.2.0";
            j.source_sha256 = std::string(64, 'a');
            j.stage = v;
            j.created_at = 1000;
            j.updated_at = 1001;
            return run_awaitable(store->save_job(j)).has_value();
        };
    } else if (name == "processor-jobs") {
        auto store = std::make_shared<quarn_processors::store::ProcessorStore>(
            folder / "processor-jobs.json");
        run_awaitable(store->load());
        s.keys = {"j1", "j2", "j3"};
        s.read = [store] {
            Values out;
            if (auto jobs = store->jobs())
                for (const auto& j : *jobs)
                    out[j.view.id] = std::to_string(j.view.updated_at);
            return out;
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            quarn_processors::store::ProcessorJob j;
            j.view.id = k;
            j.view.track_id = "01hf7yat00aaaaaaaaaaaaaaaa";
            j.view.plugin_id = "vx.test.p";
            j.view.plugin_version = "1.0.0";
            j.view.created_at = 10;
            j.view.updated_at = std::stoll(v);
            j.source_sha256 = std::string(64, 'b');
            return run_awaitable(store->save_job(j)).has_value();
        };
    } else if (name == "training-jobs") {
        auto store =
            std::make_shared<quarn_training::store::FileTrainingStore>(folder / "jobs.json");
        auto loaded = std::make_shared<quarn_training::store::TrainingDocument>(
            run_awaitable(store->load()).document);
        s.keys = {"job"};
        s.read = [loaded] {
            return Values{{"job", loaded->jobs.empty() ? "-" : loaded->jobs[0].view.name}};
        };
        s.set = [store](const std::string&, const std::string& v, std::string&) {
            using namespace quarn_contract::training;
            quarn_training::store::TrainingDocument doc;
            quarn_training::store::TrainingJobRecord job;
            job.view.id = "tj-1";
            job.view.name = v;
            job.view.training_id = "local-00112233aabbccdd";
            job.view.version = 1;
            job.view.categories = {TrainingCategory::Texture};
            job.view.visibility = TrainingVisibility::Private;
            job.view.consent.rights_attested_at = kNow;
            job.view.stages = quarn_training::pipeline::stage_plan(job.view.categories, false);
            job.view.status = TrainingJobStatus::Saved;
            job.view.created_at = kNow;
            job.view.updated_at = kNow;
            job.folder_path = "/songs";
            job.scratch_dir = "/scratch/local-00112233aabbccdd";
            doc.jobs.push_back(std::move(job));
            return run_awaitable(store->replace(std::move(doc))).has_value();
        };
    } else if (name == "playlists") {
        namespace lib = quarn_library;
        auto store =
            std::make_shared<lib::playlists::store::PlaylistStore>(lib::doc_store::DocumentFile(
                folder / "playlists.json", "playlists", lib::playlists::model::kMaxFileBytes,
                [] { return kNow; }));
        s.keys = {"p1", "p2", "p3"};
        s.read = [store] {
            Values out;
            auto listed = run_awaitable(store->mutate<
                                        std::vector<lib::playlists::model::PlaylistRecord>>(
                [](lib::playlists::model::PlaylistsDoc& d)
                    -> lib::error::Result<
                        lib::store::Change<std::vector<lib::playlists::model::PlaylistRecord>>> {
                    return lib::store::Change<std::vector<lib::playlists::model::PlaylistRecord>>{
                        d.playlists, false};
                }));
            if (!listed) return Values{{"p1", "?"}};
            for (const auto& p : *listed)
                out[p.id] = p.name;
            return out;
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            return run_awaitable(
                       store->mutate<lib::error::Unit>(
                           [&k, &v](lib::playlists::model::PlaylistsDoc& d)
                               -> lib::error::Result<lib::store::Change<lib::error::Unit>> {
                               for (auto& p : d.playlists)
                                   if (p.id == k) {
                                       p.name = v;
                                       return lib::store::Change<lib::error::Unit>{{}, true};
                                   }
                               d.playlists.push_back({k, v, 1, 1, {}});
                               return lib::store::Change<lib::error::Unit>{{}, true};
                           }))
                .has_value();
        };
    } else if (name == "devices") {
        const fs::path file = folder / "devices.json";
        const auto loaded = quarn_pair::table::load(file);
        const std::string shown = !loaded ? "?" : *loaded ? (*loaded)->core_name : "-";
        s.keys = {"coreName"};
        s.read = [shown] { return Values{{"coreName", shown}}; };
        s.set = [file](const std::string&, const std::string& v, std::string&) {
            quarn_pair::table::DevicesDoc doc;
            doc.core_id = "core-1";
            doc.core_name = v;
            return quarn_pair::table::save(file, doc).has_value();
        };
    } else if (name == "pairs") {
        auto store = std::make_shared<vexlo_protocol::pair::pairs::PairStore>(
            vexlo_protocol::pair::pairs::PairStore::open(folder, std::make_shared<SyncedWrite>()));
        s.keys = {"com.a.one", "com.a.two"};
        s.values_of_its_own = true;
        s.read = [store] {
            // The live grant of each caller, by its token's digest.
            Values out;
            for (const auto& row : store->rows())
                if (!row.revoked) out[row.caller_id] = row.token_sha256;
            return out;
        };
        s.set = [store](const std::string& k, const std::string&, std::string& made) {
            auto minted = store->mint(k, k, {});
            if (minted) made = minted->first.token_sha256;
            return minted.has_value();
        };
    } else if (name == "model-licenses") {
        auto store = std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(
            folder / "model-licenses.json", [] { return kNow; });
        s.keys = {"m1", "m2"};
        s.read = [store] {
            Values out;
            for (const auto& a : store->list())
                out[a.model] = std::to_string(static_cast<long long>(a.acknowledged_at.value()));
            return out;
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            quarn_contract::model_license::ModelLicenseAcknowledgement a;
            a.plugin_id = "vx.quarn.engine.acestep";
            a.model = k;
            a.revision = "r1";
            a.spdx = "MIT";
            a.acknowledged_at = *quarn_json::Finite::make(std::stod(v));
            return store->record({a}).has_value();
        };
    } else if (name == "personas") {
        // Each key is one persona, found by its vocal description; a change names it, making it
        // first (a staged folder renamed into the store) when there is none.
        auto store = std::make_shared<quarn_library::personas::store::PersonaStore>(
            folder / "personas", nullptr, [] { return kNow; });
        s.keys = {"p1", "p2"};
        auto list = [store] {
            std::map<std::string, quarn_library::personas::PersonaV1> out;
            if (auto listed = run_awaitable(store->list()))
                for (auto& p : *listed)
                    out.emplace(p.vocal_description, std::move(p));
            return out;
        };
        s.read = [list] {
            Values out;
            for (const auto& [key, persona] : list())
                out[key] = persona.name;
            return out;
        };
        s.set = [store, list](const std::string& k, const std::string& v, std::string&) {
            const auto known = list();
            if (const auto it = known.find(k); it != known.end())
                return run_awaitable(store->rename(it->second.id, v)).has_value();
            quarn_library::personas::PersonaDraft draft;
            draft.name = v;
            draft.source_track_id = kTrack;
            draft.vocal_description = k;
            draft.recipe.engine = "vx.quarn.engine.acestep";
            draft.recipe.model = "turbo";
            draft.recipe.seed = 42;
            draft.recipe.prompt = "dream pop";
            return run_awaitable(store->create_from_take(draft)).has_value();
        };
    } else if (name == "attachments") {
        const auto store =
            quarn_library::track_attachments::TrackAttachmentStore::for_profile(folder);
        s.keys = {"vx.t1", "vx.t2"};
        s.read = [store] {
            Values out;
            if (auto listed = run_awaitable(store.list(kTrack)))
                for (const auto& a : *listed)
                    out[a.plugin_id] = std::to_string(static_cast<long long>(a.created_at.value()));
            return out;
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            quarn_library::track_attachments::TrackAttachment a;
            a.track_id = kTrack;
            a.plugin_id = k;
            a.plugin_version = "1.0.0";
            a.kind = "report";
            a.status = "ok";
            a.content_sha256 = "0123456789abcdef" + std::string(48, 'e');
            a.created_at = *quarn_json::Finite::make(std::stod(v));
            return run_awaitable(store.record(a)).has_value();
        };
    } else if (name == "external-analyses") {
        // One record per hand-off: a hand-off stored again gets the record it got the first time.
        const auto store =
            quarn_library::external_analysis::ExternalAnalysisStore::for_profile(folder);
        s.keys = {"h1", "h2", "h3"};
        s.values_of_its_own = true;
        s.read = [store] {
            Values out;
            if (auto listed = run_awaitable(store.list_for_track(kTrack)))
                for (const auto& r : *listed)
                    out[r.handoff_id] = r.record_id;
            return out;
        };
        s.set = [store](const std::string& k, const std::string&, std::string& made) {
            auto result = quarn_library::external_analysis_parse::parse_analysis_result(
                R"({"v":1,"handoffId":")" + k + R"(","sentAt":"2026-05-01","ref":"quarn:track:)" +
                kTrack +
                R"(","tool":{"id":"com.vexlo.meter","version":"2.0"},"summary":{"bpm":128},)"
                R"("analysis":{"schema":"meter.v1","data":{"bands":[1,2]}}})");
            if (!result) return false;
            auto stored = run_awaitable(store.store(kTrack, std::move(*result)));
            if (stored) made = stored->record_id;
            return stored.has_value();
        };
    } else if (name == "adoption-marker") {
        s.keys = {"adoptedAt"};
        s.read = [folder] {
            const auto marker = quarn_adopt::state::read_marker(folder);
            return Values{{"adoptedAt", marker ? marker->adopted_at : "-"}};
        };
        s.set = [folder](const std::string&, const std::string& v, std::string&) {
            return quarn_adopt::state::write_marker(folder, {1, v, "/backup", std::nullopt})
                .has_value();
        };
    } else if (name == "adoption-manifest") {
        // The manifest of a backup beside the profile, written again as the adoption does.
        const fs::path backup = folder / "shell-adopt-20260115T093005";
        (void)quarn_storage::atomic::make_folders(backup);
        s.keys = {"wevoVersion"};
        s.read = [backup] {
            auto m = quarn_adopt::manifest::Manifest::read(backup /
                                                           quarn_adopt::manifest::kManifestFile);
            return Values{{"wevoVersion", m ? m->wevo_version
                                          : m.error().is<quarn_adopt::AdoptError::Io>() ? "-"
                                                                                        : "?"}};
        };
        s.set = [folder, backup](const std::string&, const std::string& v, std::string&) {
            quarn_adopt::manifest::Manifest m;
            m.created_at = "2026-01-15T09:30:05.000Z";
            m.wevo_version = v;
            m.roots.p = (folder / "Quarn").string();
            m.roots.h = m.roots.p;
            m.roots.backup = backup.string();
            return m.write(backup / quarn_adopt::manifest::kManifestFile).has_value();
        };
    } else if (name == "engine-compute") {
        auto store = std::make_shared<quarn_sidecar::gpu_fallback::FileComputeStore>(
            folder / "engine-compute.json", "darwin-arm64|cpu|1");
        s.keys = {"vx.a", "vx.b"};
        s.read = [store, keys = s.keys] {
            return each_key(keys, [&](const std::string& k) {
                const auto record = store->get(k, "1.0.0");
                return record ? record->at : std::string("-");
            });
        };
        s.set = [store](const std::string& k, const std::string& v, std::string&) {
            return store
                ->set(k, "1.0.0",
                      quarn_sidecar::gpu_fallback::ComputeRecord{
                          quarn_sidecar::gpu_fallback::ComputeMode::Cpu, v, "signal SIGSEGV"})
                .has_value();
        };
    } else if (name == "pack-pointers") {
        // Each pack folder is the install's, made before any pointer names a version in it.
        for (const char* id : {"vx.a", "vx.b"})
            (void)quarn_storage::atomic::make_folders(folder / "plugins" / id);
        auto paths = std::make_shared<quarn_plugins::paths::PluginPaths>(folder / "plugins");
        (void)paths->sweep_leftovers();
        s.keys = {"vx.a", "vx.b"};
        s.read = [paths, keys = s.keys] {
            return each_key(keys,
                            [&](const std::string& k) { return text_of(paths->read_pointer(k)); });
        };
        s.set = [paths](const std::string& k, const std::string& v, std::string&) {
            return paths->write_pointer(k, v).has_value();
        };
    } else if (name == "last-used") {
        s.keys = {"vx.a", "vx.b"};
        s.read = [folder] {
            Values out;
            if (auto map = quarn_plugins::last_used::read_last_used(folder))
                for (const auto& [id, ms] : *map)
                    out[id] = std::to_string(static_cast<long long>(ms));
            else
                out["vx.a"] = "?";
            return out;
        };
        s.set = [folder](const std::string& k, const std::string& v, std::string&) {
            std::lock_guard lock(quarn_plugins::last_used::write_mutex());
            auto map = quarn_plugins::last_used::read_last_used(folder);
            if (!map) return false;
            (*map)[k] = std::stod(v);
            return quarn_plugins::last_used::write_last_used(folder, *map).has_value();
        };
    }
    return s;
}

// What a value of `key` may be for the store: a few distinct texts or numbers.
std::string pick_value(const std::string& store, const std::string& key, std::mt19937& random) {
    const unsigned n = 1 + random() % 50;
    if (store == "update-settings" || store == "agent-switches") return n % 2 ? "1" : "0";
    // Two playlists of one name are one too many: the document's reader keeps the first.
    if (store == "playlists") return key + "-" + std::to_string(n);
    if (store == "engine-defaults") return "vx.pack.n" + std::to_string(n);
    if (store == "storage-location") return "/data/v" + std::to_string(n);
    if (store == "cost-meter" || store == "perf-settings" || store == "processor-jobs" ||
        store == "model-licenses" || store == "last-used" || store == "attachments")
        return std::to_string(n);
    if (store == "adoption-marker" || store == "engine-compute")
        return "2026-01-15T09:30:" + std::to_string(10 + n) + ".000Z";
    if (store == "pack-pointers") return "1." + std::to_string(n) + ".0";
    return "v" + std::to_string(n);
}

void tell_folder(const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".tmp") || name.starts_with(".staging-"))
            cut::probe::tell("left " + name);
        // An external analysis's data file is written before its record: alone, one that died.
        constexpr std::string_view kData = ".data.json";
        if (name.ends_with(kData) &&
            !fs::exists(it->path().parent_path() /
                        (name.substr(0, name.size() - kData.size()) + ".json")))
            cut::probe::tell("left " + name);
        if (name.ends_with(".corrupt")) cut::probe::tell("aside " + name);
    }
}

} // namespace

int main(int argc, char** argv) {
    quarn_test::probe_server::serve_if_asked(argc, argv);
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <store> <folder> <seed> <kill at> work|check\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const fs::path folder = argv[2];
    std::mt19937 random(static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    const auto kill_at = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
    const std::string_view mode = argv[5];
    cut::probe::watch(folder, kill_at);

    Store store = make_store(name, folder);
    if (!store.read) {
        std::fprintf(stderr, "no store named %s\n", name.c_str());
        return 2;
    }
    const Values shown = store.read();
    for (const auto& key : store.keys) {
        const auto it = shown.find(key);
        cut::probe::tell("shown " + key + " " + (it == shown.end() ? "-" : it->second));
    }
    tell_folder(folder);
    cut::probe::tell("ready");
    if (mode != "work") std::_Exit(0);
    cut::probe::wait_for_go();
    cut::probe::count_steps();

    for (int i = 0; i < 200; ++i) {
        const std::string& key = store.keys[random() % store.keys.size()];
        const std::string value = store.values_of_its_own ? "*" : pick_value(name, key, random);
        cut::probe::tell("begin " + key + " " + value);
        std::string made = value;
        if (store.set(key, value, made)) cut::probe::tell("done " + key + " " + made);
    }
    std::_Exit(0);
}
