#include "quarn_core/host/ace.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_core/host/core_host.hpp"

#include "quarn_library/provenance.hpp"

#include <boost/asio/co_spawn.hpp>

namespace quarn_core::host::ace {

using quarn_engine_ace::driver::AceCompatProvider;
using quarn_engine_ace::driver::AceEngineHealth;
using quarn_engine_ace::driver::ActiveEngine;

std::optional<ActiveEngine> HostAce::active_engine() const {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    for (const auto& m : host->active_manifests())
        if (m.manifest.kind == quarn_sdk::manifest::PluginKind::Engine && !m.manifest.engine)
            return ActiveEngine{m.id, m.version};
    return std::nullopt;
}

std::optional<AceEngineHealth> HostAce::health(std::string_view plugin_id) const {
    auto host = host_.lock();
    if (!host) return std::nullopt;
    auto all = host->supervisor().health_all();
    auto it = all.find(std::string(plugin_id));
    if (it == all.end()) return std::nullopt;
    return AceEngineHealth{it->second.port, it->second.running};
}

std::shared_ptr<quarn_sidecar::transport::SidecarTransport> HostAce::sidecar_transport() const {
    auto host = host_.lock();
    return host ? host->sidecar_transport() : nullptr;
}

boost::asio::awaitable<std::expected<std::string, std::string>> HostAce::add_generated_track(
    std::string job_id, std::string wav, quarn_contract::engine::GenerateRequest request,
    quarn_contract::media::WavFacts facts,
    quarn_contract::generation_evidence::GenerationEngineIdentity identity) {
    using Out = std::expected<std::string, std::string>;
    auto host = host_.lock();
    auto library = host ? host->library() : nullptr;
    if (!library) co_return Out(std::unexpect, std::string("the track library is not available"));
    quarn_library::service::GeneratedTrackRequest r;
    r.seed = request.seed;
    r.prompt = request.prompt;
    r.preset = request.preset;
    r.lyrics = request.lyrics;
    if (request.config) r.config = quarn_json::to_value(*request.config);
    r.requested_duration_sec = request.duration_sec.value();
    quarn_library::service::EngineIdentity engine{identity.id, identity.version, job_id};
    std::vector<std::byte> bytes(wav.size());
    std::memcpy(bytes.data(), wav.data(), wav.size());
    auto add = library->add_generated_track(std::move(r), std::move(bytes), std::move(facts),
                                            std::move(engine));
    auto added = co_await std::move(add);
    if (!added) co_return Out(std::unexpect, added.error().display());
    co_return added->id;
}

boost::asio::awaitable<std::expected<void, std::string>>
HostAce::save_track_generation(std::string track_id,
                               quarn_contract::generation_evidence::EngineGenerationEvidence e) {
    using Out = std::expected<void, std::string>;
    auto host = host_.lock();
    auto library = host ? host->library() : nullptr;
    if (!library) co_return Out(std::unexpect, std::string("the track library is not available"));
    quarn_library::provenance::GenerationEvidenceInput in;
    in.job_id = e.job_id;
    in.phases = e.phases;
    in.trace = e.trace;
    in.resolved_synth_text = e.resolved_synth_text;
    in.engine = {e.engine.id, e.engine.version};
    in.request = quarn_json::to_value(e.request);
    in.effective_request = e.effective_request;
    in.started_at = static_cast<double>(e.started_at);
    in.finished_at = static_cast<double>(e.finished_at);
    auto save = library->save_track_generation(std::move(track_id), std::move(in));
    auto saved = co_await std::move(save);
    if (!saved) co_return Out(std::unexpect, saved.error().display());
    co_return Out{};
}

boost::asio::awaitable<void> HostAce::remove_generated_track(std::string track_id) {
    auto host = host_.lock();
    auto library = host ? host->library() : nullptr;
    if (!library) co_return;
    auto remove = library->delete_track(track_id);
    auto removed = co_await std::move(remove);
    if (!removed)
        host->log().error("quarn_core::host::ace",
                          "a take without its evidence could not be removed",
                          {{"trackId", quarn_json::Value(track_id)},
                           {"error", quarn_json::Value(removed.error().display())}});
}

boost::asio::awaitable<std::expected<void, std::string>>
HostAce::record_prompt_use(std::string prompt) {
    using Out = std::expected<void, std::string>;
    auto host = host_.lock();
    auto library = host ? host->library() : nullptr;
    if (!library) co_return Out(std::unexpect, std::string("the track library is not available"));
    auto record = library->record_prompt_use(std::move(prompt));
    auto recorded = co_await std::move(record);
    if (!recorded) co_return Out(std::unexpect, recorded.error().display());
    co_return Out{};
}

void AceProgress::install(quarn_sidecar::stderr_observer::StderrObserverSlot& slot) {
    std::weak_ptr<const AceProgress> weak = weak_from_this();
    slot.install(
        [weak](std::string_view id) -> std::optional<quarn_sidecar::stderr_observer::LineObserver> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->observer_for(id);
        });
}

void AceProgress::bind_provider(
    std::weak_ptr<const quarn_engine_api::provider::EngineProvider> provider) {
    auto strong = provider.lock();
    auto ace = std::dynamic_pointer_cast<const AceCompatProvider>(strong);
    std::lock_guard lock(mutex_);
    if (provider_) return;
    provider_ = std::weak_ptr<const AceCompatProvider>(ace);
}

boost::asio::awaitable<void>
AceProgress::bind_queue(std::shared_ptr<wiring::host::QueueHost> queue) {
    auto wait = queue->ready();
    auto ready = co_await std::move(wait);
    if (!ready) co_return;
    std::lock_guard lock(mutex_);
    if (!queue_) queue_ = std::weak_ptr<wiring::host::QueueHost>(queue);
}

std::optional<quarn_sidecar::stderr_observer::LineObserver>
AceProgress::observer_for(std::string_view plugin_id) const {
    std::shared_ptr<const AceCompatProvider> provider;
    {
        std::lock_guard lock(mutex_);
        if (!provider_) return std::nullopt;
        provider = provider_->lock();
    }
    if (!provider) return std::nullopt;
    auto active = provider->active_engine_id();
    if (!active || *active != plugin_id) return std::nullopt;
    std::weak_ptr<const AceProgress> self = weak_from_this();
    return [self](const std::string& text) {
        if (auto relay = self.lock()) relay->line(text);
    };
}

void AceProgress::line(const std::string& text) const {
    std::shared_ptr<const AceCompatProvider> provider;
    std::shared_ptr<wiring::host::QueueHost> queue;
    {
        std::lock_guard lock(mutex_);
        if (provider_) provider = provider_->lock();
        if (queue_) queue = queue_->lock();
    }
    if (!provider) return;
    const auto events = provider->ingest_stderr_line(text);
    if (events.empty() || !queue) return;
    // A phase item begins a new stage, so a change of stage is never held back.
    std::uint64_t stage = stage_.load();
    for (const auto& e : events)
        if (const auto* phase = std::get_if<quarn_engine_ace::progress::GenPhase>(&e.progress))
            stage = static_cast<std::uint64_t>(*phase) + 1;
    stage_.store(stage);
    if (!throttle_.admit(stage, false)) return;
    queue->progress_changed();
}

seams::AceCompatFactory ace_compat_factory() {
    return [](std::shared_ptr<CoreHost> host)
               -> std::shared_ptr<const quarn_engine_api::provider::EngineProvider> {
        auto executor = host->executor();
        return AceCompatProvider::make(std::make_shared<HostAce>(host), executor);
    };
}

quarn_engine_ace::client::GenerationClientFactory
engine_client_factory(boost::asio::any_io_executor executor) {
    return quarn_engine_ace::client::engine_client_factory(std::move(executor));
}

} // namespace quarn_core::host::ace
