#include "quarn_core/host/v2.hpp"

#include "quarn_engine_v2/request.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/provenance.hpp"
#include "quarn_media/wav.hpp"

namespace quarn_core::host::v2 {

namespace asio = boost::asio;
using quarn_engine_v2::driver::HostAsync;
using quarn_json::Value;

fs::path CoreV2Host::version_dir(std::string_view plugin_id, std::string_view version) const {
    return host_->version_dir(plugin_id, version);
}

HostAsync<void> CoreV2Host::start_sidecar(PluginManifest manifest) {
    auto op = host_->start(std::move(manifest));
    co_return co_await std::move(op);
}

HostAsync<void> CoreV2Host::stop_sidecar(std::string plugin_id) {
    auto op = host_->supervisor().stop(std::move(plugin_id));
    co_await std::move(op);
    co_return std::expected<void, std::string>();
}

std::optional<std::string> CoreV2Host::active_version(std::string_view plugin_id) const {
    auto s = host_->store();
    if (!s) return std::nullopt;
    auto status = s->status(plugin_id);
    if (!status || !status->active_version || status->active_version->empty()) return std::nullopt;
    return *status->active_version;
}

HostAsync<std::string> CoreV2Host::add_track(
    std::string job_id, std::vector<std::byte> wav, quarn_contract::engine::GenerateRequest request,
    quarn_contract::media::WavFacts facts, quarn_engine_v2::jobs::V2EngineIdentity identity,
    std::optional<quarn_library::lineage::TrackLineage> lineage) {
    quarn_library::service::GeneratedTrackRequest take;
    take.seed = request.seed;
    take.lineage = std::move(lineage);
    take.prompt = request.prompt;
    take.preset = request.preset;
    take.lyrics = request.lyrics;
    if (request.config) take.config = quarn_json::to_value(*request.config);
    take.requested_duration_sec = request.duration_sec;
    quarn_library::service::EngineIdentity engine{identity.plugin_id, identity.version, job_id};
    auto op = host_->library()->add_generated_track(std::move(take), std::move(wav),
                                                    std::move(facts), std::move(engine));
    auto added = co_await std::move(op);
    if (!added) co_return std::unexpected(added.error().display());
    co_return added->id;
}

HostAsync<std::string> CoreV2Host::add_generated_track(
    std::string job_id, std::vector<std::byte> wav, quarn_contract::engine::GenerateRequest request,
    quarn_contract::media::WavFacts facts, quarn_engine_v2::jobs::V2EngineIdentity identity) {
    auto op = add_track(std::move(job_id), std::move(wav), std::move(request), std::move(facts),
                        std::move(identity), std::nullopt);
    co_return co_await std::move(op);
}

namespace {

// The lineage a derived take's result record names.
std::expected<quarn_library::lineage::TrackLineage, std::string> lineage_of(const Value& result) {
    const auto* o = result.if_object();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        if (!o) return std::nullopt;
        const Value* v = o->if_contains(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(v->get_string());
    };
    auto parent = text("parentId");
    auto operation = text("operation");
    auto sha = text("sourceSha256");
    if (!parent || !operation || !sha)
        return std::unexpected(std::string("the derived take has no usable result record"));
    quarn_library::lineage::TrackLineage lineage;
    lineage.parent_id = *parent;
    lineage.operation = *operation;
    lineage.source_sha256 = *sha;
    if (const Value* s = o->if_contains("strength"))
        lineage.strength = quarn_json::number_as_double(*s);
    if (const Value* r = o->if_contains("region"); r && r->is_object()) {
        auto start = quarn_json::number_as_double(
            r->get_object().contains("startSec") ? r->get_object().at("startSec") : Value());
        auto end = quarn_json::number_as_double(
            r->get_object().contains("endSec") ? r->get_object().at("endSec") : Value());
        if (start && end) lineage.region = quarn_library::lineage::LineageRegion{*start, *end};
    }
    // The recipe the take was made with, kept whole as the library's add of a derived take does.
    if (const Value* r = o->if_contains("request"); r && !r->is_null()) lineage.request = *r;
    return lineage;
}

} // namespace

HostAsync<std::string>
CoreV2Host::add_derived_track(std::string job_id, std::vector<std::byte> wav,
                              quarn_contract::engine::GenerateRequest request,
                              quarn_contract::media::WavFacts facts,
                              quarn_engine_v2::jobs::V2EngineIdentity identity, Value result) {
    auto lineage = lineage_of(result);
    if (!lineage) co_return std::unexpected(lineage.error());
    auto op = add_track(std::move(job_id), std::move(wav), std::move(request), std::move(facts),
                        std::move(identity), std::move(*lineage));
    co_return co_await std::move(op);
}

HostAsync<void>
CoreV2Host::save_track_generation(std::string track_id,
                                  quarn_engine_v2::driver::EngineGenerationEvidence evidence) {
    quarn_library::provenance::GenerationEvidenceInput input;
    input.job_id = evidence.job_id;
    input.phases = evidence.phases;
    input.trace = evidence.trace;
    input.resolved_synth_text = evidence.resolved_synth_text;
    input.engine = {evidence.engine.id, evidence.engine.version};
    input.request = quarn_json::to_value(evidence.request);
    input.effective_request = Value(evidence.effective_request);
    input.started_at = static_cast<double>(evidence.started_at);
    input.finished_at = static_cast<double>(evidence.finished_at);
    auto op = host_->library()->save_track_generation(std::move(track_id), std::move(input));
    auto saved = co_await std::move(op);
    if (!saved) co_return std::unexpected(saved.error().display());
    co_return std::expected<void, std::string>();
}

HostAsync<bool>
CoreV2Host::save_track_sibling_output(std::string track_id,
                                      quarn_engine_api::v2_jobs::EngineOutputRoleV2 role,
                                      std::vector<std::byte> bytes) {
    if (role != quarn_engine_api::v2_jobs::EngineOutputRoleV2::Preview) co_return false;
    auto op = host_->library()->save_track_sibling_output(std::move(track_id), std::move(bytes));
    auto saved = co_await std::move(op);
    if (!saved) co_return std::unexpected(saved.error().display());
    co_return true;
}

asio::awaitable<void> CoreV2Host::discard_track(std::string track_id) {
    auto op = host_->library()->delete_track(track_id);
    auto removed = co_await std::move(op);
    if (!removed)
        host_->log().warn(
            kV2LogTarget, "engine take could not be rolled back",
            {{"trackId", Value(track_id)}, {"error", Value(removed.error().display())}});
}

std::expected<quarn_contract::media::WavFacts, std::string>
CoreV2Host::parse_wav(std::span<const std::byte> bytes) const {
    auto facts = quarn_media::wav::parse_wav(bytes);
    if (!facts) return std::unexpected(facts.error().display());
    return std::move(*facts);
}

HostAsync<void> CoreV2Host::record_prompt_use(std::string prompt) {
    auto op = host_->library()->record_prompt_use(std::move(prompt));
    auto recorded = co_await std::move(op);
    if (!recorded) co_return std::unexpected(recorded.error().display());
    co_return std::expected<void, std::string>();
}

std::shared_ptr<quarn_sidecar::transport::SidecarTransport> CoreV2Host::sidecar_transport() const {
    return host_->sidecar_transport();
}

void CoreV2Host::log_warn(std::string_view message, quarn_json::Object fields) const {
    host_->log().warn(kV2LogTarget, message,
                      {{"message", Value(message)},
                       {"fields", Value(quarn_json::to_string(Value(std::move(fields))))}});
}

std::optional<quarn_sidecar::supervisor::SidecarHealth>
CoreV2Host::sidecar_health(std::string_view plugin_id) const {
    auto all = host_->supervisor().health_all();
    auto it = all.find(std::string(plugin_id));
    if (it == all.end()) return std::nullopt;
    return it->second;
}

std::expected<PluginManifest, std::string>
CoreV2Host::installed_manifest(std::string_view plugin_id, std::string_view version) const {
    auto s = host_->store();
    if (!s) return std::unexpected(s.error());
    auto manifest = s->read_installed_manifest(plugin_id, version);
    if (!manifest) return std::unexpected(std::string("the installed manifest could not be read"));
    return std::move(*manifest);
}

fs::path CoreV2Host::staging_root() const {
    return host_->data_dir() / "engine-staging";
}

std::shared_ptr<quarn_engine_v2::jobs::EngineGate>
CoreV2Host::engine_gate(std::string_view plugin_id) {
    return host_->engine_gates().get(plugin_id);
}

std::expected<std::string, seams::EngineV2Error>
HostV2Provider::derive(seams::DeriveJob job) const {
    return inner_->derive(std::move(job));
}

seams::EngineV2Factory engine_v2_factory(quarn_engine_v2::jobs::V2ClientOptions options) {
    return [options](
               std::string plugin_id, std::shared_ptr<CoreHost> host,
               boost::asio::any_io_executor executor) -> std::shared_ptr<const seams::V2Provider> {
        auto inner = std::make_shared<const quarn_engine_v2::driver::EngineV2Provider>(
            std::move(plugin_id), std::make_shared<CoreV2Host>(std::move(host)),
            std::move(executor), options);
        return std::make_shared<const HostV2Provider>(std::move(inner));
    };
}

seams::V2RequestCheck v2_request_check() {
    return [](const quarn_json::Value& request) {
        return quarn_engine_v2::request::v2_canonical_request_error(request);
    };
}

} // namespace quarn_core::host::v2
