// The production Core host: the engine runtime of quarn-host over the profile's data folder, the
// Core log and the program's secret store, the shared service bundle over it (with the Core's
// diagnostics service, which also takes the crash reports, and the assistance services), every
// channel in the Core's registration order, and the media routes over the track library. The media
// library's WAV reader and level meter are the runtime's media services, and the generation queue
// host runs the queue over the engine registry; track analysis and the analysis processors run
// beside it, and so does stem separation. Training is not in this program yet, so its service
// stays unset, the runtime skips its step and the registration leaves its channels out.
#include "quarn_desktop_lib/runtime_host.hpp"

#include "quarn_pair/backend.hpp"

#include "quarn_desktop_lib/gesture_broker.hpp"
#include "quarn_desktop_lib/idle_host.hpp"
#include "quarn_desktop_lib/updater_start.hpp"

#include "quarn_core/host/ace.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/host/media.hpp"
#include "quarn_core/host/processors.hpp"
#include "quarn_core/host/proof_runner.hpp"
#include "quarn_core/host/queue_host.hpp"
#include "quarn_core/host/stems.hpp"
#include "quarn_core/host/training.hpp"
#include "quarn_core/host/v2.hpp"
#include "quarn_core/tracing.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/gesture/gestures.hpp"
#include "quarn_core/wiring/register.hpp"

#include "quarn_hardware/host_facts.hpp"
#include "quarn_sidecar/log.hpp"

namespace quarn_desktop_lib::embedded_core::host {
namespace {

constexpr std::string_view kTarget = "quarn_desktop_lib::embedded_core::host";

using Runtime = quarn_core::host::process::EngineRuntime;

class RealEngines final : public RuntimeHandle {
public:
    explicit RealEngines(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}
    boost::asio::awaitable<void> boot() override { co_await runtime_->boot(); }
    boost::asio::awaitable<void> shutdown() override { co_await runtime_->shutdown(); }
    void kill_now() override { runtime_->host()->kill_sidecars_now(); }

private:
    std::shared_ptr<Runtime> runtime_;
};

class CoreGestures final : public Gestures {
public:
    explicit CoreGestures(std::shared_ptr<quarn_core::wiring::gesture::Gestures> gestures)
        : broker_(broker::of_core(std::move(gestures))) {}
    std::shared_ptr<broker::Gestures> broker() const override { return broker_; }

private:
    std::shared_ptr<broker::Gestures> broker_;
};

class RuntimeHost final : public CoreParts {
public:
    RuntimeHost(quarn_trust::catalog::CatalogTrust trust, bool lan_allow_loopback,
                std::shared_ptr<const quarn_core::wiring::deps::CloudStubs> cloud,
                std::shared_ptr<quarn_hardware::host_facts::HostFacts> machine = nullptr,
                std::optional<std::uint64_t> training_poll_ms = std::nullopt,
                std::optional<std::uint64_t> engine_poll_ms = std::nullopt)
        : idle_(idle_host()), trust_(std::move(trust)), lan_allow_loopback_(lan_allow_loopback),
          cloud_(std::move(cloud)), machine_(std::move(machine)),
          training_poll_ms_(training_poll_ms), engine_poll_ms_(engine_poll_ms) {}

    std::expected<std::shared_ptr<RuntimeHandle>, std::string>
    build_engines(const HostOptions& options, quarn_core::events::EventBus bus) override {
        quarn_core::host::options::HostOptions o;
        o.data_dir = options.data_dir;
        o.identity = {options.app_version, /*check_host_compatibility=*/true, options.packaged};
        o.node_runtime = options.node_runtime;
        o.secrets = options.secrets;
        o.catalog_trust = trust_;
        o.services.facts = machine_;
        if (options.vexlo) o = std::move(o).with_vexlo(options.vexlo);
        o.services.media = quarn_core::host::media::services();
        // The generation queue, its readiness after the boot and the GPU coordinator.
        o.services.queue = &quarn_core::host::queue_host::make_queue_host;
        o.services.track_analysis = quarn_core::host::media::track_analysis(options.executor);
        // Track analysis processors; they run only while the queue is idle, so the starter is
        // bound to the host and its queue once both exist.
        auto processors = std::make_shared<quarn_core::host::processors::Starter>(options.executor);
        o.services.processors = processors;
        // Stem separation: its jobs wait for the same idle queue and hold the GPU through the
        // queue's resource coordinator, so it is bound the same way; each job's changes go out
        // as events.
        auto stems = std::make_shared<quarn_core::host::stems::Starter>(options.executor, bus);
        o.services.stems = stems;
        // Second-generation engine packs: the registry's drivers and the derived-take engine.
        auto v2_options = quarn_engine_v2::jobs::V2ClientOptions::standard();
        if (engine_poll_ms_) v2_options.poll_interval_ms = *engine_poll_ms_;
        o.services.engine_v2 = quarn_core::host::v2::engine_v2_factory(std::move(v2_options));
        o.services.v2_request_check = quarn_core::host::v2::v2_request_check();
        // The first-generation engine driver, its progress relay and the proof's engine client.
        o.services.ace_compat = quarn_core::host::ace::ace_compat_factory(engine_poll_ms_);
        o.services.ace_progress = std::make_shared<quarn_core::host::ace::AceProgress>();
        o.services.engine_client = quarn_core::host::ace::engine_client_factory(options.executor);
        // Style training: its service over the host's seams, built with the runtime.
        quarn_core::host::training::ServiceParts training;
        training.poll_ms = training_poll_ms_;
        o.services.training = quarn_core::host::training::service_factory(std::move(training));
        // The adapter compatibility proof, which runs over that engine client.
        o.services.proof_runner = quarn_core::host::proof::adapter_proof_runner();
        if (options.logger)
            o.log = quarn_sidecar::log::Log(quarn_sidecar::log::core_log(options.logger));
        auto built = Runtime::build(std::move(o), std::move(bus), options.executor);
        if (!built) {
            // The start ends with the build error's text, which the page shows.
            quarn_core::tracing::error(kTarget, "engine runtime could not be built",
                                       {{"error", built.error().display()}});
            return std::unexpected(built.error().display());
        }
        runtime_ = std::move(*built);
        processors->bind(runtime_->host(), runtime_->queue());
        stems->bind(runtime_->host(), runtime_->queue());
        identity_.emplace(options.product_name, options.app_version, options.packaged);
        identity_->runtime.node = options.node_version;
        // The shell's update agent, when it started, answers the Core's update channels.
        if (auto agent = updater_start::agent()) identity_->updates.fill(std::move(agent));
        executor_ = options.executor;
        return std::make_shared<RealEngines>(runtime_);
    }

    std::expected<std::shared_ptr<Gestures>, std::string>
    build_services(const std::filesystem::path& data_dir, quarn_core::events::EventBus bus,
                   const std::shared_ptr<RuntimeHandle>& engines,
                   const std::shared_ptr<quarn_storage::logger::Logger>& logger) override {
        if (runtime_ && identity_) {
            auto deps =
                quarn_core::wiring::deps::SliceDeps::create(data_dir, *identity_, bus, executor_)
                    .with_engines(*runtime_);
            // One holder of the machine's facts per Core: the channels read the report the host
            // probed (or was given), and the machine is probed once.
            deps.host_facts = runtime_->host()->facts();
            auto attached = std::move(deps).with_core_diagnostics(executor_, logger);
            if (!attached) return std::unexpected(std::move(attached.error()));
            crashes_ = attached->crashes;
            // The assistance services, once per Core over one HTTP client.
            deps_.emplace(cloud_ ? std::move(*attached).with_cloud_hosts(*cloud_)
                                 : std::move(*attached).with_cloud_hosts());
            // The one broker of this Core: the in-process shell reaches it through the slot.
            return std::make_shared<CoreGestures>(
                quarn_core::wiring::gesture::Gestures::from_deps(*deps_));
        }
        return idle_->build_services(data_dir, std::move(bus), engines, logger);
    }

    std::shared_ptr<quarn_core::crash::CrashTarget> crash_target() override { return crashes_; }

    std::expected<void, quarn_core::registry::RegistryError>
    register_channels(quarn_core::registry::Registry& registry) override {
        if (!deps_) return {};
        // The bundle goes with the registration; the handlers keep what they need of it.
        auto deps = std::move(*deps_);
        deps_.reset();
        return quarn_core::wiring::register_first_slice(registry, std::move(deps));
    }

    // None when the runtime could not be built (the start has ended then).
    std::shared_ptr<quarn_core::server::MediaRoutes> media_routes() override {
        if (!runtime_) return nullptr;
        return quarn_core::host::media::server_routes(runtime_->host()->media_routes());
    }
    // The phone's track media are the library's audio files.
    std::shared_ptr<quarn_core::pair_lan::PairingBackend> pairing_backend() override {
        std::weak_ptr<Runtime> weak = runtime_;
        return quarn_pair::backend::make_backend(
            lan_allow_loopback_,
            [weak](std::string id) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
                auto runtime = weak.lock();
                if (!runtime || !runtime->host()->library()) co_return std::nullopt;
                auto library = runtime->host()->library();
                auto file = co_await library->track_audio_file(std::move(id));
                if (!file) co_return std::nullopt;
                co_return std::move(*file);
            });
    }

private:
    std::unique_ptr<CoreParts> idle_;
    quarn_trust::catalog::CatalogTrust trust_;
    bool lan_allow_loopback_ = false;
    std::shared_ptr<const quarn_core::wiring::deps::CloudStubs> cloud_;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> machine_; // none: this machine
    std::optional<std::uint64_t> training_poll_ms_;                  // none: the program's pace
    std::optional<std::uint64_t> engine_poll_ms_;                    // none: the program's pace
    std::shared_ptr<Runtime> runtime_;                               // none when the build failed
    std::optional<quarn_core::wiring::identity::ShellIdentity> identity_;
    boost::asio::any_io_executor executor_;
    std::optional<quarn_core::wiring::deps::SliceDeps> deps_;
    std::shared_ptr<quarn_core::crash::CrashTarget> crashes_; // the diagnostics' crash reports
};

} // namespace

std::unique_ptr<CoreParts> runtime_host() {
    return std::make_unique<RuntimeHost>(quarn_trust::catalog::CatalogTrust{}, false, nullptr);
}

std::unique_ptr<CoreParts> runtime_host(quarn_trust::catalog::CatalogTrust trust) {
    return std::make_unique<RuntimeHost>(std::move(trust), false, nullptr);
}

std::unique_ptr<CoreParts> runtime_host(quarn_trust::catalog::CatalogTrust trust,
                                        bool lan_allow_loopback) {
    return std::make_unique<RuntimeHost>(std::move(trust), lan_allow_loopback, nullptr);
}

std::unique_ptr<CoreParts>
runtime_host(quarn_trust::catalog::CatalogTrust trust, bool lan_allow_loopback,
             std::shared_ptr<const quarn_core::wiring::deps::CloudStubs> cloud,
             std::optional<std::uint64_t> training_poll_ms,
             std::optional<std::uint64_t> engine_poll_ms) {
    return std::make_unique<RuntimeHost>(std::move(trust), lan_allow_loopback, std::move(cloud),
                                         nullptr, training_poll_ms, engine_poll_ms);
}

std::unique_ptr<CoreParts>
runtime_host(quarn_trust::catalog::CatalogTrust trust,
             std::shared_ptr<quarn_hardware::host_facts::HostFacts> machine) {
    return std::make_unique<RuntimeHost>(std::move(trust), false, nullptr, std::move(machine));
}

} // namespace quarn_desktop_lib::embedded_core::host
