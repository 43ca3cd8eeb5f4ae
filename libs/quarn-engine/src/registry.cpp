#include "quarn_engine/registry.hpp"

#include "quarn_engine/target.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

namespace quarn_engine::registry {

using quarn_engine_api::provider::Async;
using quarn_engine_api::provider::ComparisonPair;
using quarn_engine_api::provider::ComparisonVariant;
using quarn_engine_api::provider::EngineInfo;
using quarn_engine_api::provider::EngineProviderError;
using quarn_engine_api::provider::GenerateRequest;
using quarn_engine_api::provider::JobState;
using quarn_engine_api::provider::ProviderResult;
using quarn_engine_api::provider::StartResult;

struct EngineRegistry::State {
    std::mutex mutex;
    // Second-generation drivers in creation order; never removed or replaced.
    std::vector<std::pair<std::string, Driver>> drivers;
    std::optional<ActiveJob> active;
    std::unordered_map<std::string, Driver> jobs; // driver of every started, unsettled job
    std::optional<std::vector<EngineEntry>> installed;
    std::uint64_t installed_epoch = 0; // advanced by every invalidation
};

namespace {

EngineProviderError provider_error(const EngineRegistryError& e) {
    return EngineProviderError::msg(e.display());
}

// The program always builds the registry with a first-generation driver; a registry built without
// one answers this instead of calling through a null driver.
constexpr std::string_view kNoFirstGeneration = "no first-generation engine driver is available";

EngineProviderError no_first_generation() {
    return EngineProviderError::msg(std::string(kNoFirstGeneration));
}

// An operation that answers the error without a driver to ask.
template <class T> Async<T> failed(EngineProviderError error) {
    co_return std::unexpected(std::move(error));
}

// An asset's bytes as an unsigned 64-bit count: whole, non-negative and below 2^64, else 0.
std::uint64_t asset_bytes(double bytes) {
    if (!std::isfinite(bytes) || bytes < 0 || std::trunc(bytes) != bytes ||
        bytes >= 18446744073709551616.0)
        return 0;
    return static_cast<std::uint64_t>(bytes);
}

// Forgets a job once its driver reports it settled, whatever the outcome.
boost::asio::awaitable<void> watch_job(std::shared_ptr<EngineRegistry::State> state, Driver driver,
                                       std::string job_id) {
    try {
        auto settling = driver->settled(job_id);
        (void)co_await std::move(settling);
    } catch (...) {
        // A cancelled or failed wait still ends the job's record.
    }
    std::lock_guard lock(state->mutex);
    if (state->active && state->active->job_id == job_id) state->active.reset();
    state->jobs.erase(job_id);
}

} // namespace

std::string EngineRegistryError::display() const {
    struct Visit {
        std::string operator()(const NotInstalled& e) const {
            return e.plugin_id + " is not an installed engine";
        }
        std::string operator()(const Message& e) const { return e.text; }
        std::string operator()(const Defaults& e) const { return e.error.display(); }
    };
    return std::visit(Visit{}, value_);
}

EngineRegistry::EngineRegistry(std::shared_ptr<const EngineHost> host,
                               std::shared_ptr<const DriverFactory> factory,
                               std::shared_ptr<const defaults::EngineDefaults> defaults,
                               boost::asio::any_io_executor runtime)
    : host_(std::move(host)), factory_(std::move(factory)), defaults_(std::move(defaults)),
      runtime_(std::move(runtime)), first_generation_(factory_->ace_compat()),
      state_(std::make_shared<State>()) {}

EngineRegistry::~EngineRegistry() = default;

// ---- Installed engines and selection ----------------------------------------------------------

void EngineRegistry::invalidate_installed() const {
    std::lock_guard lock(state_->mutex);
    state_->installed.reset();
    ++state_->installed_epoch;
}

std::vector<EngineEntry> EngineRegistry::read_installed() const {
    std::vector<EngineEntry> out;
    for (auto& pack : host_->list_installed()) {
        if (!pack.active_version) continue;
        auto manifest = host_->read_installed_manifest(pack.plugin_id, *pack.active_version);
        if (!manifest || manifest->kind != quarn_sdk::manifest::PluginKind::Engine) continue;
        const std::uint8_t protocol =
            manifest->engine && manifest->engine->protocol_version == kSecondGeneration
                ? kSecondGeneration
                : kFirstGeneration;
        out.push_back(EngineEntry{std::make_shared<const PluginManifest>(std::move(*manifest)),
                                  std::move(pack.plugin_id), std::move(*pack.active_version),
                                  protocol});
    }
    return out;
}

std::vector<EngineEntry> EngineRegistry::installed_engines() const {
    std::uint64_t epoch = 0;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->installed) return *state_->installed;
        epoch = state_->installed_epoch;
    }
    std::vector<EngineEntry> fresh = read_installed();
    std::lock_guard lock(state_->mutex);
    // An invalidation during the read means the packs changed meanwhile: answer, but keep
    // nothing.
    if (state_->installed_epoch == epoch && !state_->installed) state_->installed = fresh;
    return fresh;
}

std::optional<EngineEntry> EngineRegistry::selected_engine() const {
    auto installed = installed_engines();
    if (installed.empty()) return std::nullopt;
    if (auto chosen = defaults_->default_engine_for(kGenerateOperation)) {
        for (auto& e : installed)
            if (e.plugin_id == *chosen) return std::move(e);
    }
    return std::move(installed.front());
}

RegistryResult<void> EngineRegistry::select_engine(std::string_view plugin_id) const {
    const auto installed = installed_engines();
    const bool known = std::any_of(installed.begin(), installed.end(),
                                   [&](const auto& e) { return e.plugin_id == plugin_id; });
    if (!known) return std::unexpected(EngineRegistryError::NotInstalled{std::string(plugin_id)});
    if (auto r = defaults_->set_default_engine(kGenerateOperation, plugin_id); !r)
        return std::unexpected(EngineRegistryError::Defaults{r.error()});
    return {};
}

// ---- Drivers ----------------------------------------------------------------------------------

Driver EngineRegistry::driver_for(const EngineEntry& engine) const {
    if (engine.protocol != kSecondGeneration) return first_generation_;
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, driver] : state_->drivers)
        if (id == engine.plugin_id) return driver;
    // Made under the lock, so two first uses of one pack never make two drivers.
    Driver driver = factory_->engine_v2(engine.plugin_id);
    state_->drivers.emplace_back(engine.plugin_id, driver);
    return driver;
}

std::vector<Driver> EngineRegistry::all_drivers() const {
    std::vector<Driver> out;
    if (first_generation_) out.push_back(first_generation_);
    std::lock_guard lock(state_->mutex);
    for (const auto& entry : state_->drivers)
        out.push_back(entry.second);
    return out;
}

RegistryResult<Driver> EngineRegistry::driver_of_job(std::string_view job_id) const {
    {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->jobs.find(std::string(job_id)); it != state_->jobs.end())
            return it->second;
    }
    for (const Driver& d : all_drivers())
        if (d->job_state(job_id)) return d;
    if (!first_generation_)
        return std::unexpected(
            EngineRegistryError::Message{"no engine driver knows job " + std::string(job_id)});
    return first_generation_;
}

Driver EngineRegistry::selected_driver() const {
    const auto selected = selected_engine();
    return selected ? driver_for(*selected) : first_generation_;
}

std::optional<ActiveJob> EngineRegistry::active_job() const {
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

// ---- Surfaces and summaries ---------------------------------------------------------------------

Surface EngineRegistry::create_surface(const EngineEntry& engine) const {
    Surface s;
    if (engine.protocol != kSecondGeneration) {
        s.duration = DurationRange{4, 240};
        s.operations = {std::string(kGenerateOperation)};
        s.styles = true;
        s.lyrics = true;
        return s;
    }
    const auto signed_descriptor =
        host_->read_signed_descriptor(engine.plugin_id, engine.version, *engine.manifest);
    if (!signed_descriptor) return s;
    const auto& d = signed_descriptor->descriptor;
    for (const auto& m : d.models)
        s.models.push_back(m.id + "@" + m.revision);
    for (const auto& op : d.operations)
        s.operations.emplace_back(quarn_engine_api::v2::display(op.id));
    if (const auto* generate =
            d.operation(quarn_engine_api::v2::EngineOperationIdV2::MusicGenerate)) {
        if (generate->duration)
            s.duration = DurationRange{generate->duration->min_sec, generate->duration->max_sec};
        s.styles = generate->adapters.has_value();
        s.lyrics = generate->lyrics.has_value();
    }
    return s;
}

std::vector<InstalledEngineSummary> EngineRegistry::list_engine_summaries() const {
    const auto selected = selected_engine();
    const auto platform = host_->host_platform();
    std::vector<InstalledEngineSummary> out;
    for (const auto& engine : installed_engines()) {
        const PluginManifest& manifest = *engine.manifest;
        InstalledEngineSummary row;
        row.id = engine.plugin_id;
        row.name = manifest.name;
        row.version = engine.version;
        row.protocol = engine.protocol;
        row.running = host_->sidecar_running(engine.plugin_id);
        row.selected = selected && selected->plugin_id == engine.plugin_id;
        row.publisher = manifest.author.name;
        row.license = manifest.license;
        row.starts_on_demand = engine.protocol == kSecondGeneration;
        bool busy = false;
        {
            std::lock_guard lock(state_->mutex);
            busy = state_->active && state_->active->plugin_id == engine.plugin_id;
        }
        using quarn_contract::engine_info::EngineReadiness;
        row.readiness = busy                                   ? EngineReadiness::Busy
                        : row.running                          ? EngineReadiness::Running
                        : engine.protocol == kSecondGeneration ? EngineReadiness::Ready
                                                               : EngineReadiness::Stopped;
        for (const auto& asset :
             quarn_sdk::platform::assets_for_platform(manifest, platform, std::nullopt)) {
            // Saturates rather than wrapping: a pack cannot claim a small total by overflow.
            const std::uint64_t bytes = asset_bytes(asset.bytes);
            row.install_bytes =
                bytes > std::numeric_limits<std::uint64_t>::max() - row.install_bytes
                    ? std::numeric_limits<std::uint64_t>::max()
                    : row.install_bytes + bytes;
        }
        Surface surface = create_surface(engine);
        row.models = std::move(surface.models);
        row.operations = std::move(surface.operations);
        row.styles = surface.styles;
        row.lyrics = surface.lyrics;
        row.duration = surface.duration;
        out.push_back(std::move(row));
    }
    return out;
}

// ---- Targets and starts -----------------------------------------------------------------------

RegistryResult<std::optional<QueueTarget>> EngineRegistry::selected_target() const {
    const auto selected = selected_engine();
    if (!selected) return std::optional<QueueTarget>{};
    if (selected->protocol != kSecondGeneration) return target::target_of(*selected, nullptr);
    auto signed_descriptor =
        host_->read_signed_descriptor(selected->plugin_id, selected->version, *selected->manifest);
    if (!signed_descriptor)
        return std::unexpected(EngineRegistryError::Message{std::move(signed_descriptor.error())});
    return target::target_of(*selected, &*signed_descriptor);
}

RegistryResult<StartResult>
EngineRegistry::start_for_target(GenerateRequest request, std::optional<std::string> blueprint,
                                 std::optional<QueueTarget> queued) const {
    std::optional<EngineEntry> engine;
    if (queued) {
        const auto installed = installed_engines();
        auto found = target::queued_engine(*queued, installed);
        if (!found) return std::unexpected(std::move(found.error()));
        if (found->protocol == kSecondGeneration) {
            auto signed_descriptor =
                host_->read_signed_descriptor(found->plugin_id, found->version, *found->manifest);
            if (!signed_descriptor)
                return std::unexpected(
                    EngineRegistryError::Message{std::move(signed_descriptor.error())});
            if (!target::same_capabilities(*queued, *signed_descriptor))
                return std::unexpected(
                    EngineRegistryError::Message{std::string(target::kSignedCapabilitiesChanged)});
        }
        engine = std::move(*found);
    } else {
        engine = selected_engine();
        if (!engine) return StartResult(std::unexpected(std::string(target::kNoEngineInstalled)));
    }

    Driver driver = driver_for(*engine);
    if (!driver)
        return std::unexpected(EngineRegistryError::Message{std::string(kNoFirstGeneration)});
    StartResult started = driver->start_generate(std::move(request), std::move(blueprint));
    if (!started) return started;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.insert_or_assign(*started, driver);
        state_->active = ActiveJob{*started, engine->plugin_id};
    }
    boost::asio::co_spawn(runtime_, watch_job(state_, driver, *started), boost::asio::detached);
    return started;
}

// ---- The provider interface -------------------------------------------------------------------

std::optional<std::string>
EngineRegistry::canonical_request_error(const quarn_json::Value& request) const {
    if (!first_generation_) return factory_->v2_canonical_request_error(request);
    auto first = first_generation_->canonical_request_error(request);
    if (!first) return std::nullopt;
    if (!factory_->v2_canonical_request_error(request)) return std::nullopt;
    return first;
}

bool EngineRegistry::valid_blueprint(std::string_view blueprint) const {
    return first_generation_ && first_generation_->valid_blueprint(blueprint);
}

bool EngineRegistry::is_comparison_control(const GenerateRequest& request) const {
    return first_generation_ && first_generation_->is_comparison_control(request);
}

std::optional<std::string>
EngineRegistry::comparison_recipe_error(const GenerateRequest& control,
                                        const GenerateRequest& candidate) const {
    if (!first_generation_) return std::string(kNoFirstGeneration);
    return first_generation_->comparison_recipe_error(control, candidate);
}

std::string EngineRegistry::id() const {
    return "engine-registry";
}

Async<EngineInfo> EngineRegistry::engine_info() const {
    Driver driver = selected_driver();
    if (!driver) co_return std::unexpected(no_first_generation());
    auto asking = driver->engine_info();
    auto info = co_await std::move(asking);
    if (!info) co_return info;
    // The selection may have changed while the driver answered.
    if (const auto selected = selected_engine()) {
        auto notice = host_->compute_notice(*selected->manifest);
        if (notice && !notice->empty()) info->compute_notice = std::move(notice);
    }
    co_return info;
}

std::optional<std::string> EngineRegistry::active_engine_id() const {
    if (auto active = active_job()) return std::move(active->plugin_id);
    if (auto selected = selected_engine()) return std::move(selected->plugin_id);
    return std::nullopt;
}

std::optional<std::string> EngineRegistry::request_error(const quarn_json::Value& request) const {
    Driver driver = selected_driver();
    if (!driver) return std::string(kNoFirstGeneration);
    return driver->request_error(request);
}

// The forwarding operations hand back the driver's own awaitable: every driver lives as long as
// the registry (the first-generation driver and the driver cache are never emptied).

Async<GenerateRequest> EngineRegistry::resolve_queued_request(GenerateRequest request) const {
    Driver driver = selected_driver();
    if (!driver) return failed<GenerateRequest>(no_first_generation());
    return driver->resolve_queued_request(std::move(request));
}

Async<ComparisonPair> EngineRegistry::resolve_comparison_pair(GenerateRequest request,
                                                              ComparisonVariant variant) const {
    Driver driver = selected_driver();
    if (!driver) return failed<ComparisonPair>(no_first_generation());
    return driver->resolve_comparison_pair(std::move(request), std::move(variant));
}

StartResult EngineRegistry::start_generate(GenerateRequest request,
                                           std::optional<std::string> blueprint) const {
    auto r = start_for_target(std::move(request), std::move(blueprint), std::nullopt);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

std::expected<JobState, std::string> EngineRegistry::job_state(std::string_view job_id) const {
    auto driver = driver_of_job(job_id);
    if (!driver) return std::unexpected(driver.error().display());
    return (*driver)->job_state(job_id);
}

Async<std::optional<JobState>> EngineRegistry::settled(std::string job_id) const {
    auto driver = driver_of_job(job_id);
    if (!driver) return failed<std::optional<JobState>>(provider_error(driver.error()));
    return (*driver)->settled(std::move(job_id));
}

Async<void> EngineRegistry::cancel_direct(std::string job_id) const {
    auto driver = driver_of_job(job_id);
    if (!driver) return failed<void>(provider_error(driver.error()));
    return (*driver)->cancel_direct(std::move(job_id));
}

Async<std::optional<std::string>> EngineRegistry::abort_active(std::string code,
                                                               std::string message) const {
    for (const Driver& driver : all_drivers()) {
        auto aborting = driver->abort_active(code, message);
        auto r = co_await std::move(aborting);
        if (!r || *r) co_return r;
    }
    co_return std::optional<std::string>{};
}

std::optional<std::string> EngineRegistry::blueprint(std::string_view job_id) const {
    auto driver = driver_of_job(job_id);
    if (!driver) return std::nullopt;
    return (*driver)->blueprint(job_id);
}

ProviderResult<StartResult>
EngineRegistry::start_generate_for(GenerateRequest request, std::optional<std::string> blueprint,
                                   std::optional<QueueTarget> target) const {
    auto r = start_for_target(std::move(request), std::move(blueprint), std::move(target));
    if (!r) return std::unexpected(provider_error(r.error()));
    return std::move(*r);
}

ProviderResult<std::optional<QueueTarget>> EngineRegistry::current_target() const {
    auto r = selected_target();
    if (!r) return std::unexpected(provider_error(r.error()));
    return std::move(*r);
}

} // namespace quarn_engine::registry
