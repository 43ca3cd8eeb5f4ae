#include "quarn_core/host/core_host.hpp"

#include "quarn_core/host/engine_seams.hpp"
#include "quarn_core/host/lifecycle.hpp"
#include "quarn_core/host/secrets.hpp"

#include "quarn_adapters/generation_root.hpp"
#include "quarn_adapters/store.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_plugins/host_compatibility.hpp"
#include "quarn_plugins/http.hpp"
#include "quarn_sdk/sidecar.hpp"
#include "quarn_sidecar/stderr_observer.hpp"
#include "quarn_storage/http/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_core::host {

namespace sup = quarn_sidecar::supervisor;
using quarn_json::Value;
using quarn_sidecar::log::Fields;

namespace {

// The library's take of an engine job; a library that cannot be read names none.
boost::asio::awaitable<std::optional<std::string>>
take_of_job(std::shared_ptr<quarn_library::service::Library> library, std::string job) {
    if (!library) co_return std::nullopt;
    auto found = co_await library->take_of_job(std::move(job));
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

} // namespace

std::string HostError::display() const {
    return "the engine host could not be built: " + message_;
}

CoreHost::CoreHost(Private, options::HostOptions options, fs::path heavy_root,
                   quarn_storage::storage::Storage storage, library::LibraryBundle library,
                   boost::asio::any_io_executor executor)
    : processors(std::move(library.processors)), stems(std::move(library.stems)),
      data_dir_(options.data_dir), identity_(std::move(options.identity)),
      secrets_(std::move(options.secrets)), storage_(std::move(storage)),
      heavy_root_(std::move(heavy_root)), catalog_trust_(std::move(options.catalog_trust)),
      log_(std::move(options.log)),
      timing_(options.timing ? std::move(options.timing) : quarn_sidecar::timing::system_timing()),
      compute_(std::make_shared<machine::LazyComputeStore>(
          data_dir_ / "engine-compute.json", quarn_sdk::platform::HostPlatform::current())),
      supervisor_([&] {
          const auto platform = quarn_sdk::platform::HostPlatform::current();
          sup::SupervisorConfig config;
          config.spawn_env.plugins_root =
              quarn_plugins::PluginPaths::from_env_or(heavy_root_).root();
          config.spawn_env.log_dir = data_dir_ / "logs";
          config.spawn_env.node_runtime = options.node_runtime;
          config.spawn_env.thread_count =
              options.thread_cap
                  ? options.thread_cap
                  : std::function<std::uint32_t()>([settings = data_dir_ / "perf-settings.json"] {
                        return machine::perf_thread_cap(settings, options::logical_thread_cap());
                    });
          config.spawn_env.stderr_observers =
              std::make_shared<quarn_sidecar::stderr_observer::StderrObserverSlot>();
          if (options.services.ace_progress)
              options.services.ace_progress->install(*config.spawn_env.stderr_observers);
          config.platform = platform;
          config.gpu_fallback = std::make_shared<quarn_sidecar::gpu_fallback::GpuFallback>(
              platform.os, platform.arch, compute_, log_);
          config.runtime = quarn_sidecar::Runtime{executor, timing_, log_};
          config.leftovers_record = data_dir_ / "sidecar-marks";
          return sup::Supervisor::create(std::move(config));
      }()),
      model_licenses_(std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(
          data_dir_ / "model-licenses.json")),
      services_(std::move(options.services)), library_(std::move(library.library)),
      track_analysis_(std::move(library.analysis)),
      facts_(services_.facts ? services_.facts : quarn_hardware::host_facts::HostFacts::system()),
      executor_(std::move(executor)) {
    vexlo_.setup = std::move(options.vexlo);
    if (vexlo_.setup)
        vexlo_.setup->attach(
            vexlo::HostContext{data_dir_, secrets_, library_, vexlo_.events, executor_});
}

std::expected<std::shared_ptr<CoreHost>, HostError>
CoreHost::create(options::HostOptions options, boost::asio::any_io_executor executor) {
    auto storage = quarn_storage::storage::Storage::from_env(options.data_dir);
    storage.sweep_temporaries();
    auto heavy = storage.heavy_data_root();
    if (!heavy) return std::unexpected(HostError(heavy.error().display()));
    // Before any install or sidecar runs: what a killed install, prune or removal left goes.
    (void)quarn_plugins::PluginPaths::from_env_or(*heavy).sweep_leftovers();
    auto library =
        library::open(*heavy, options.vexlo != nullptr, options.services, executor, options.log);
    return std::make_shared<CoreHost>(Private{}, std::move(options), std::move(*heavy),
                                      std::move(storage), std::move(library), std::move(executor));
}

TrackLibrary CoreHost::track_library() const {
    return TrackLibrary{library_, processors, stems, training, proofs, runtime};
}

wiring::host::EngineSeams CoreHost::seams() {
    auto self = shared_from_this();
    std::weak_ptr<CoreHost> weak = self;
    auto subscribe = [weak](std::function<void()> listener) {
        if (auto host = weak.lock()) host->on_installed_change(std::move(listener));
    };
    return wiring::host::EngineSeams{
        std::make_shared<engine_host::HostEngine>(self), std::make_shared<drivers::Drivers>(self),
        std::make_shared<sidecars::HostSidecars>(self), std::move(subscribe),
        [library = library_](std::string job) { return take_of_job(library, std::move(job)); }};
}

// ---- Plug-in accessors ---------------------------------------------------------------------

std::expected<quarn_plugins::PluginStore, std::string> CoreHost::store() const {
    auto heavy = storage_.heavy_data_root();
    if (!heavy) return std::unexpected(heavy.error().display());
    quarn_plugins::HostCompatibility compat{identity_.host_version, std::nullopt,
                                            identity_.check_host_compatibility};
    auto paths = quarn_plugins::PluginPaths::from_env_or(*heavy);
    paths.set_on_change([changes = installed_changes_] { changes->notify(); });
    return quarn_plugins::PluginStore(std::move(paths), std::move(compat));
}

void CoreHost::on_installed_change(std::function<void()> listener) {
    std::lock_guard lock(installed_changes_->mutex);
    installed_changes_->listeners.push_back(
        std::make_shared<const std::function<void()>>(std::move(listener)));
}

void CoreHost::ChangeListeners::notify() {
    std::vector<std::shared_ptr<const std::function<void()>>> now;
    {
        std::lock_guard lock(mutex);
        now = listeners;
    }
    for (const auto& listener : now)
        (*listener)();
}

std::vector<InstalledPlugin> CoreHost::installed() const {
    auto failed = [&](const std::string& text) {
        log_.error(kLogTarget, "installed plugins could not be listed", {{"error", Value(text)}});
        return std::vector<InstalledPlugin>{};
    };
    auto s = store();
    if (!s) return failed(s.error());
    auto list = s->list_installed();
    if (!list) return failed(list.error().display());
    return std::move(*list);
}

namespace {
bool has_active(const InstalledPlugin& p) {
    return p.active_version && !p.active_version->empty();
}
} // namespace

std::vector<ActiveManifest> CoreHost::active_manifests() const {
    std::vector<ActiveManifest> out;
    auto s = store();
    if (!s) return out;
    for (const auto& p : installed()) {
        if (!has_active(p)) continue;
        if (auto m = s->read_installed_manifest(p.id, *p.active_version))
            out.push_back(ActiveManifest{p.id, *p.active_version, std::move(*m)});
    }
    return out;
}

std::optional<PluginManifest> CoreHost::manifest(std::string_view id,
                                                 std::string_view version) const {
    auto s = store();
    if (!s) return std::nullopt;
    return s->read_installed_manifest(id, version);
}

std::optional<std::string> CoreHost::active_version(std::string_view id) const {
    for (const auto& p : installed())
        if (p.id == id) return has_active(p) ? p.active_version : std::nullopt;
    return std::nullopt;
}

fs::path CoreHost::version_dir(std::string_view id, std::string_view version) const {
    auto s = store();
    if (!s) return {};
    auto dir = s->paths().version_dir(id, version);
    if (!dir) return {};
    return std::move(*dir);
}

std::shared_ptr<quarn_sidecar::transport::SidecarTransport> CoreHost::sidecar_transport() const {
    return supervisor_.transport();
}

bool CoreHost::running(std::string_view id) const {
    const auto health = supervisor_.health_all();
    auto it = health.find(std::string(id));
    return it != health.end() && it->second.running;
}

void CoreHost::note_started(std::string_view id) const {
    auto s = store();
    if (!s) {
        log_.warn(kLogTarget, "no plugin store for last-used time",
                  {{"id", Value(id)}, {"error", Value(s.error())}});
        return;
    }
    s->note_started(id);
}

std::expected<quarn_sdk::sidecar::SidecarManifest, std::string>
sidecar_manifest(const PluginManifest& manifest) {
    auto r = quarn_sdk::sidecar::sidecar_manifest(manifest);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

// ---- Starting plug-ins ---------------------------------------------------------------------

std::shared_ptr<quarn_async::AsyncMutex> CoreHost::start_lock(const std::string& id) {
    std::lock_guard lock(start_locks_mutex_);
    auto& slot = start_locks_[id];
    if (!slot) slot = std::make_shared<quarn_async::AsyncMutex>();
    return slot;
}

boost::asio::awaitable<std::expected<void, std::string>> CoreHost::start(PluginManifest manifest) {
    // The supervisor's "already supervised" check and its launch are not one step; a start lock
    // per pack keeps two simultaneous starts from launching two processes.
    auto lock = start_lock(manifest.id);
    auto guard = co_await lock->lock();
    auto launch = co_await engine_launch_manifest(manifest);
    if (!launch) co_return std::unexpected(std::move(launch.error()));
    auto sidecar = sidecar_manifest(*launch);
    if (!sidecar) co_return std::unexpected(std::move(sidecar.error()));
    auto started = co_await supervisor_.start(std::move(*sidecar));
    if (!started) co_return std::unexpected(started.error().display());
    note_started(manifest.id);
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<PluginManifest, std::string>>
CoreHost::engine_launch_manifest(PluginManifest manifest) {
    auto s = store();
    if (!s) co_return std::unexpected(std::move(s.error()));
    if (auto ok = quarn_plugins::host_compatibility::assert_host_compatible(manifest, s->host());
        !ok)
        co_return std::unexpected(ok.error().display());
    if (manifest.kind == quarn_sdk::manifest::PluginKind::Engine && !manifest.engine) {
        auto prepared = co_await with_adapter_root(manifest);
        // Without the folder the engine still runs, only without the user's style adapters.
        if (prepared) co_return std::move(*prepared);
    }
    co_return manifest;
}

boost::asio::awaitable<std::expected<PluginManifest, std::string>>
CoreHost::with_adapter_root(PluginManifest manifest) {
    namespace generation_root = quarn_adapters::generation_root;
    auto heavy = storage_.heavy_data_root();
    if (!heavy) co_return std::unexpected(heavy.error().display());
    const auto library = quarn_adapters::library::AdapterLibrary::with_system_clock(
        quarn_adapters::library::adapters_root(*heavy));
    auto root = co_await generation_root::sync_generation_adapter_root(library);
    if (!root) co_return std::unexpected(root.error().display());
    co_return generation_root::with_generation_adapter_root(std::move(manifest), *root);
}

boost::asio::awaitable<std::expected<void, std::string>>
CoreHost::start_installed_sidecars(StopToken stop) {
    using quarn_sdk::manifest::PluginKind;
    auto s = store();
    if (!s) co_return std::unexpected(std::move(s.error()));
    // Kept so that the plug-in screen and Home can say why an installed pack is not running;
    // the log line alone reaches nobody who uses the program.
    std::map<std::string, BootSkip> skipped;
    for (const auto& pack : installed()) {
        if (stop && stop->load()) break;
        if (!has_active(pack)) continue;
        auto m = s->read_installed_manifest_unchecked(pack.id, *pack.active_version);
        if (!m) continue;
        if (auto ok = quarn_plugins::host_compatibility::assert_host_compatible(*m, s->host());
            !ok) {
            const auto& skip = skipped[pack.id] = BootSkip{
                *pack.active_version, std::string(quarn_json::to_value(m->kind).as_string()),
                ok.error().display()};
            // Shown at once: the packs after it may take seconds to start, and until the loop
            // ends the screens would show this one as not running for no reason. Before the log
            // line, so that whoever reads the line finds the reason too.
            {
                std::lock_guard lock(boot_skips_mutex_);
                boot_skips_[pack.id] = skip;
            }
            log_.warn(kLogTarget, "plugin skipped at boot because host is too old",
                      {{"id", Value(pack.id)},
                       {"version", Value(*pack.active_version)},
                       {"error", Value(ok.error().display())}});
            continue;
        }
        if (m->kind == PluginKind::Training) continue;
        if (m->engine && m->engine->protocol_version == 2) continue;
        if (!m->executable) continue;
        auto started = co_await start(std::move(*m));
        if (!started) {
            // One pack that cannot start must not keep the others from starting.
            log_.error(kLogTarget, "installed sidecar startup failed",
                       {{"id", Value(pack.id)}, {"error", Value(started.error())}});
        }
    }
    {
        // Packs skipped at an earlier start and not now lose their reason here.
        std::lock_guard lock(boot_skips_mutex_);
        boot_skips_ = std::move(skipped);
    }
    co_return std::expected<void, std::string>{};
}

std::map<std::string, BootSkip> CoreHost::boot_skips() const {
    std::lock_guard lock(boot_skips_mutex_);
    return boot_skips_;
}

boost::asio::awaitable<void> CoreHost::stop_all() {
    co_await supervisor_.stop_all();
}

void CoreHost::kill_sidecars_now() const {
    auto registry = supervisor_.running();
    for (auto& [id, entry] : *registry.entries) {
        auto state = entry->state();
        state->stopping = true;
        state->instance.child.kill(quarn_sidecar::spawn::KillSignal::Force);
    }
}

std::expected<quarn_plugins::PluginLifecycle, std::string>
CoreHost::lifecycle(std::shared_ptr<wiring::host::QueueHost> queue) {
    auto client = quarn_storage::http::client::HttpClient::with_builder([this] {
        quarn_storage::http::client::ClientConfig config;
        config.ca_pem = catalog_trust_.ca_pem;
        return config;
    });
    if (!client) return std::unexpected(client.error().display());
    auto s = store();
    if (!s) return std::unexpected(std::move(s.error()));
    auto fetcher = std::make_shared<quarn_plugins::http::HttpAssetFetcher>(std::move(*client));
    auto host = std::make_shared<lifecycle::HostLifecycle>(shared_from_this(), std::move(queue));
    return quarn_plugins::PluginLifecycle(std::move(*s), std::move(fetcher), model_licenses_,
                                          std::move(host));
}

} // namespace quarn_core::host
