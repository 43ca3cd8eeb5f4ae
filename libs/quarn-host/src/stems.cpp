#include "quarn_core/host/stems.hpp"

#include "quarn_core/host/processors.hpp"
#include "quarn_core/host/queue_host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quarn_core::host::stems {

namespace asio = boost::asio;
using quarn_json::Value;
using quarn_stems::service::InstalledStemProvider;
using quarn_stems::service::TrackAudio;
using quarn_stems::service::TrackAudioFacts;

constexpr std::string_view kTarget = "quarn_core::host::stems";

InstalledStemProvider installed_provider(const quarn_sdk::manifest::PluginManifest& manifest) {
    InstalledStemProvider p;
    p.id = manifest.id;
    p.name = manifest.name;
    p.version = manifest.version;
    if (!manifest.license.empty()) {
        static const std::vector<quarn_contract::model_license::ModelLicenseNotice> none;
        p.license = quarn_contract::stems::stem_provider_license(
            manifest.license, manifest.model_licenses ? *manifest.model_licenses : none);
    }
    const auto* quality = manifest.extra.if_contains("stemQuality");
    p.vocals_best = quality && quality->is_string() && quality->get_string() == "vocals-best";
    return p;
}

std::vector<InstalledStemProvider> Plugins::installed() {
    std::vector<InstalledStemProvider> out;
    auto host = host_.lock();
    if (!host) return out;
    for (const auto& active : host->active_manifests()) {
        const auto& m = active.manifest;
        if (m.kind != quarn_sdk::manifest::PluginKind::Processor || !m.executable) continue;
        if (std::find(m.capabilities.begin(), m.capabilities.end(), "stem-split") ==
            m.capabilities.end())
            continue;
        out.push_back(installed_provider(m));
    }
    return out;
}

std::shared_ptr<quarn_stems::client::StemSidecarClient>
Plugins::client(std::string_view plugin_id) {
    return std::make_shared<quarn_stems::client::HttpStemSidecarClient>(std::string(plugin_id),
                                                                        transport_);
}

asio::awaitable<StemResult<std::optional<TrackAudio>>> Tracks::input(std::string track_id) {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(StemError::msg(std::string(kHostGone)));
    auto library = host->library();
    host.reset();
    auto asking = library->get_processor_input(std::move(track_id));
    auto found = co_await std::move(asking);
    if (!found) co_return std::unexpected(StemError::msg(found.error().display()));
    if (!*found) co_return std::optional<TrackAudio>{};
    const auto& input = **found;
    TrackAudio audio;
    audio.path = quarn_storage::utf8::lossy(input.audio_path.native());
    audio.format = input.format;
    if (input.audio) {
        // Clamped into range first, then truncated toward zero.
        const double rate = std::clamp(input.audio->sample_rate_hz, 0.0, 4294967295.0);
        audio.facts = TrackAudioFacts{input.audio->duration_sec,
                                      static_cast<std::uint32_t>(std::trunc(rate))};
    }
    co_return audio;
}

asio::awaitable<StemResult<TrackAudioFacts>> Tracks::wav_facts(std::string path) {
    auto read = [path = std::move(path)]() -> StemResult<TrackAudioFacts> {
        auto fd = quarn_storage::open_regular(path);
        if (!fd) return std::unexpected(StemError::io(fd.error()));
        auto facts = quarn_media::wav::parse_wav_fd(fd->get());
        if (!facts) return std::unexpected(StemError::msg(facts.error().message));
        return TrackAudioFacts{facts->duration_sec, facts->sample_rate_hz};
    };
    try {
        auto facts = co_await quarn_async::run_blocking(std::move(read));
        co_return facts;
    } catch (const std::exception& e) {
        co_return std::unexpected(StemError::msg(e.what()));
    }
}

asio::awaitable<StemResult<void>> Held::release() {
    auto releasing = release_.release();
    auto released = co_await std::move(releasing);
    if (!released) co_return std::unexpected(StemError::msg(released.error().display()));
    co_return StemResult<void>{};
}

asio::awaitable<StemResult<bool>> Gate::may_run() {
    auto queue = queue_.lock();
    if (!queue) co_return false;
    auto rule = processors::processors_may_run(*queue);
    const bool may = co_await std::move(rule);
    co_return may;
}

asio::awaitable<StemResult<std::unique_ptr<quarn_stems::host::GpuHold>>>
Gate::hold(std::string plugin_id) {
    auto queue = queue_.lock();
    auto coordinator = queue ? queue->coordinator() : std::nullopt;
    queue.reset();
    if (!coordinator)
        co_return std::unexpected(StemError::msg("the generation queue is not available"));
    auto beginning = coordinator->begin_gpu_job(std::move(plugin_id));
    auto began = co_await std::move(beginning);
    if (!began) co_return std::unexpected(StemError::msg(began.error().display()));
    co_return std::make_unique<Held>(std::move(*began));
}

std::function<void(const quarn_stems::promote::StemSetRecordV1&)>
promoted(quarn_sidecar::log::Log log) {
    return [log = std::move(log)](const quarn_stems::promote::StemSetRecordV1& record) {
        log.info(kTarget, "stem set promoted",
                 {{"track_id", Value(record.track_id)},
                  {"set_id", Value(record.id)},
                  {"provider", Value(record.provider_id)},
                  {"backend", Value(record.backend)},
                  {"compute_ms", Value(static_cast<double>(record.compute_ms))}});
    };
}

std::function<void(const quarn_stems::store::StemJob&)> failed(quarn_sidecar::log::Log log) {
    return [log = std::move(log)](const quarn_stems::store::StemJob& job) {
        log.warn(kTarget, "stem job failed",
                 {{"jobId", Value(job.id)},
                  {"trackId", Value(job.track_id)},
                  {"provider", Value(job.provider_id)},
                  {"error", Value(job.error.value_or(""))}});
    };
}

std::function<void(const quarn_stems::store::StemJob&)>
job_events(quarn_core::events::EventBus bus) {
    return [bus = std::move(bus)](const quarn_stems::store::StemJob& job) {
        (void)bus.publish(kJobTopic, quarn_json::to_value(job.view()));
    };
}

void CoreStems::clear_providers() {
    service_->registry()->clear();
}

void CoreStems::mark_changing(std::string_view pack_id) {
    host_->mark_mutating(pack_id);
}

void CoreStems::unmark(std::string_view pack_id) {
    host_->unmark_mutating(pack_id);
}

bool CoreStems::job_running_on(std::string_view pack_id) const {
    return host_->job_running_on(pack_id);
}

asio::awaitable<void> CoreStems::cancel_track_stem_work(std::string track_id) {
    auto cancelling = service_->cancel_track_stem_work(track_id);
    auto done = co_await std::move(cancelling);
    if (!done)
        log_.warn(kTarget, "stem work of a removed track was not cleared",
                  {{"trackId", Value(track_id)}, {"error", Value(done.error().display())}});
}

asio::awaitable<std::expected<quarn_contract::stems::TrackStemsView, std::string>>
CoreStems::track_stems(std::string track_id) {
    auto reading = service_->track_stems(std::move(track_id));
    co_return co_await std::move(reading);
}

asio::awaitable<std::expected<fs::path, std::string>>
CoreStems::resolve_file(std::string track_id, std::string set_id, std::string role) {
    auto resolving =
        service_->resolve_file(std::move(track_id), std::move(set_id), std::move(role));
    auto file = co_await std::move(resolving);
    if (!file) co_return std::unexpected(file.error().display());
    co_return std::move(*file);
}

void Starter::bind(const std::shared_ptr<const CoreHost>& host,
                   const std::shared_ptr<wiring::host::QueueHost>& queue) {
    std::lock_guard lock(mutex_);
    host_ = host;
    queue_ = queue;
}

asio::awaitable<std::shared_ptr<seams::StemService>> Starter::initialize(fs::path store_path) {
    std::shared_ptr<const CoreHost> host;
    std::shared_ptr<wiring::host::QueueHost> queue;
    {
        std::lock_guard lock(mutex_);
        host = host_.lock();
        queue = queue_.lock();
    }
    if (!host) co_return nullptr;
    auto plugins = std::make_shared<Plugins>(host);
    auto registry = std::make_shared<quarn_stems::service::StemProviderRegistry>(plugins);
    auto inputs =
        std::make_shared<quarn_stems::service::TrackInputs>(std::make_shared<Tracks>(host));
    auto gate = std::make_shared<Gate>(queue);
    queue.reset();
    auto store = std::make_shared<quarn_stems::store::StemStore>(std::move(store_path));

    quarn_stems::host::StemHostDeps deps;
    deps.store = store;
    deps.providers = registry;
    deps.tracks = inputs;
    deps.gate = gate;
    deps.gpu = gate;
    deps.measurer = std::make_shared<stem_measure::WorkerMeasurer>();
    deps.hasher = std::make_shared<quarn_stems::host::Sha256SourceHasher>();
    deps.clock = std::make_shared<quarn_stems::host::SystemClock>();
    deps.ids = &quarn_stems::host::random_job_id;
    deps.promoted = promoted(host->log());
    deps.failed = failed(host->log());
    deps.store_failed = [log = host->log()](const quarn_stems::store::StemJob& job,
                                            const StemError& error) {
        log.warn(kTarget, "stem job change not saved",
                 {{"jobId", Value(job.id)}, {"error", Value(error.display())}});
    };
    deps.on_change = job_events(events_);
    deps.executor = executor_;
    auto stem_host = quarn_stems::host::StemHost::create(std::move(deps));
    auto initializing = stem_host->initialize();
    co_await std::move(initializing);
    auto service =
        std::make_shared<quarn_stems::service::StemsService>(stem_host, store, registry, inputs);
    co_return std::make_shared<CoreStems>(std::move(service), std::move(stem_host), host->log());
}

void Starter::spawn_refresh(slots::Slot<seams::StemService> slot) {
    asio::co_spawn(
        executor_,
        [slot = std::move(slot)]() -> asio::awaitable<void> {
            auto core = std::dynamic_pointer_cast<CoreStems>(slot->get());
            if (!core) co_return;
            auto registry = core->service()->registry();
            // Only fills the cache, so that the first listing of providers does not wait.
            auto probing = registry->probe_all();
            co_await std::move(probing);
        },
        asio::detached);
}

} // namespace quarn_core::host::stems
