// The road of a finished take into the track library: the engine-side records turned into the
// library's inputs, every library error turned into one text for the driver.
#include "quarn_core/host/core_host.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_library/lineage_record.hpp"
#include "quarn_library/provenance.hpp"

#include <cmath>

namespace quarn_core::host {

using quarn_json::Value;

namespace {

// A record written as JSON text and read back, as the library takes its values.
std::expected<Value, std::string> round_trip(const Value& value) {
    auto parsed = quarn_json::parse(quarn_json::to_string(value));
    if (!parsed) return std::unexpected(parsed.error().display());
    return std::move(*parsed);
}

std::expected<Value, std::string> field(const Value& evidence, std::string_view member) {
    if (evidence.is_object())
        if (auto it = evidence.get_object().find(member); it != evidence.get_object().end())
            return it->value();
    return std::unexpected("generation evidence has no " + std::string(member));
}

std::expected<std::string, std::string> string_field(const Value& evidence,
                                                     std::string_view member) {
    auto v = field(evidence, member);
    if (!v) return std::unexpected(v.error());
    if (!v->is_string())
        return std::unexpected("generation evidence " + std::string(member) + " is not a string");
    return std::string(v->get_string());
}

std::expected<double, std::string> number_field(const Value& evidence, std::string_view member) {
    auto v = field(evidence, member);
    if (!v) return std::unexpected(v.error());
    auto d = quarn_json::number_as_double(*v);
    if (!d || !std::isfinite(*d))
        return std::unexpected("generation evidence " + std::string(member) + " is not a number");
    return *d;
}

} // namespace

boost::asio::awaitable<std::optional<std::string>> CoreHost::prompt_used(std::string prompt) const {
    if (quarn_contract::jsstr::js_trim(prompt).empty()) co_return std::nullopt;
    auto recorded = co_await library_->record_prompt_use(std::move(prompt));
    if (!recorded) co_return recorded.error().display();
    co_return std::nullopt;
}

boost::asio::awaitable<std::expected<std::string, std::string>>
CoreHost::add_generated(quarn_contract::engine::GenerateRequest request, std::vector<std::byte> wav,
                        quarn_contract::media::WavFacts facts, std::string plugin_id,
                        std::optional<std::string> version, std::string job_id) const {
    co_return co_await add_generated_with(std::nullopt, std::move(request), std::move(wav),
                                          std::move(facts), std::move(plugin_id),
                                          std::move(version), std::move(job_id));
}

boost::asio::awaitable<std::expected<std::string, std::string>>
CoreHost::add_generated_with(std::optional<quarn_library::lineage::TrackLineage> lineage,
                             quarn_contract::engine::GenerateRequest request,
                             std::vector<std::byte> wav, quarn_contract::media::WavFacts facts,
                             std::string plugin_id, std::optional<std::string> version,
                             std::string job_id) const {
    quarn_library::service::GeneratedTrackRequest input;
    if (request.config) {
        auto config = round_trip(quarn_json::to_value(*request.config));
        if (!config) co_return std::unexpected(config.error());
        input.config = std::move(*config);
    } else {
        input.config = Value(nullptr);
    }
    input.seed = request.seed;
    input.lineage = std::move(lineage);
    input.prompt = request.prompt;
    input.preset = request.preset;
    input.lyrics = request.lyrics;
    input.requested_duration_sec = request.duration_sec;
    quarn_library::service::EngineIdentity engine{std::move(plugin_id), std::move(version),
                                                  std::move(job_id)};
    auto added = co_await library_->add_generated_track(std::move(input), std::move(wav),
                                                        std::move(facts), std::move(engine));
    if (!added) co_return std::unexpected(added.error().display());
    co_return added->id;
}

boost::asio::awaitable<std::expected<std::string, std::string>>
CoreHost::add_derived(Value result, quarn_contract::engine::GenerateRequest request,
                      std::vector<std::byte> wav, quarn_contract::media::WavFacts facts,
                      quarn_contract::generation_evidence::GenerationEngineIdentity engine,
                      std::string job_id) const {
    auto value = round_trip(result);
    if (!value) co_return std::unexpected(value.error());
    Value derive_request(nullptr);
    if (value->is_object())
        if (auto it = value->get_object().find("request"); it != value->get_object().end())
            derive_request = it->value();
    auto lineage = quarn_library::lineage_record::from_derive_result(*value, derive_request);
    if (!lineage) co_return std::unexpected(lineage.error().display());
    if (!(static_cast<double>(request.duration_sec) > 0)) request.duration_sec = facts.duration_sec;
    co_return co_await add_generated_with(std::move(*lineage), std::move(request), std::move(wav),
                                          std::move(facts), std::move(engine.id),
                                          std::move(engine.version), std::move(job_id));
}

boost::asio::awaitable<std::optional<std::string>> CoreHost::save_generation(std::string track_id,
                                                                             Value record) const {
    auto evidence = round_trip(record);
    if (!evidence) co_return evidence.error();
    auto engine = field(*evidence, "engine");
    if (!engine) co_return engine.error();
    auto job_id = string_field(*evidence, "jobId");
    if (!job_id) co_return job_id.error();
    auto request = field(*evidence, "request");
    if (!request) co_return request.error();
    auto started = number_field(*evidence, "startedAt");
    if (!started) co_return started.error();
    auto finished = number_field(*evidence, "finishedAt");
    if (!finished) co_return finished.error();
    auto phases_value = field(*evidence, "phases");
    if (!phases_value) co_return phases_value.error();
    auto phases =
        quarn_json::from_text<std::vector<quarn_library::provenance::GenerationPhaseTiming>>(
            quarn_json::to_string(*phases_value));
    if (!phases) co_return phases.error().display();
    auto trace_value = field(*evidence, "trace");
    if (!trace_value) co_return trace_value.error();
    auto trace =
        quarn_json::from_text<std::vector<quarn_library::provenance::GenerationTraceEvent>>(
            quarn_json::to_string(*trace_value));
    if (!trace) co_return trace.error().display();
    auto synth = string_field(*evidence, "resolvedSynthText");
    if (!synth) co_return synth.error();
    auto effective = field(*evidence, "effectiveRequest");
    if (!effective) co_return effective.error();

    quarn_library::provenance::GenerationEvidenceInput input;
    input.job_id = std::move(*job_id);
    input.request = std::move(*request);
    input.started_at = *started;
    input.finished_at = *finished;
    input.phases = std::move(*phases);
    input.trace = std::move(*trace);
    input.resolved_synth_text = std::move(*synth);
    input.effective_request = std::move(*effective);
    if (engine->is_object()) {
        const auto& e = engine->get_object();
        if (auto id = e.find("id"); id != e.end() && id->value().is_string())
            input.engine.plugin_id = std::string(id->value().get_string());
        if (auto v = e.find("version"); v != e.end() && v->value().is_string())
            input.engine.plugin_version = std::string(v->value().get_string());
    }
    auto saved = co_await library_->save_track_generation(std::move(track_id), std::move(input));
    if (!saved) co_return saved.error().display();
    co_return std::nullopt;
}

} // namespace quarn_core::host
