// The evidence record of a second-generation take, and the JSON text it quotes its request in.
#include "quarn_engine_v2/evidence.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

#include <cmath>

namespace quarn_engine_v2::evidence {

using quarn_json::Object;
using quarn_json::Value;

namespace {

// Whole doubles below 1e15 in magnitude become integers (-0.0 becomes 0), which the writer
// prints as plain digits; every other value is kept.
Value plain_wholes(const Value& value) {
    switch (value.kind()) {
    case boost::json::kind::double_: {
        const double d = value.get_double();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15)
            return Value(static_cast<std::int64_t>(d));
        return value;
    }
    case boost::json::kind::array: {
        quarn_json::Array out;
        out.reserve(value.get_array().size());
        for (const auto& v : value.get_array())
            out.push_back(plain_wholes(v));
        return Value(std::move(out));
    }
    case boost::json::kind::object: {
        Object out;
        out.reserve(value.get_object().size());
        for (const auto& [k, v] : value.get_object())
            out.emplace(k, plain_wholes(v));
        return Value(std::move(out));
    }
    default:
        return value;
    }
}

} // namespace

std::string json_text(const Value& value) {
    return quarn_json::to_string(plain_wholes(value));
}

EngineGenerationEvidence build_evidence(std::string_view job_id, const jobs::V2JobContext& context,
                                        const std::vector<jobs::V2PhaseWindow>& windows,
                                        const std::optional<std::string>& preview,
                                        const std::function<std::uint64_t()>& clock) {
    using quarn_contract::generation_record::GenerationPhaseName;
    using quarn_contract::generation_record::GenerationPhaseTiming;
    const auto& recipe = context.recipe;
    EngineGenerationEvidence e;
    e.job_id = std::string(job_id);
    e.request.prompt = recipe.prompt.value_or("");
    e.request.preset = recipe.profile_id;
    e.request.duration_sec = quarn_json::Finite::make(recipe.target_duration_sec.value_or(0))
                                 .value_or(quarn_json::Finite());
    e.request.seed = recipe.seed;
    if (windows.empty()) {
        e.finished_at = clock();
        e.started_at = e.finished_at;
    } else {
        e.started_at = windows.front().started_ms;
        e.finished_at = windows.back().ended_ms;
    }
    const GenerationPhaseName names[] = {GenerationPhaseName::Lm, GenerationPhaseName::Synth,
                                         GenerationPhaseName::Finishing};
    for (std::size_t i = 0; i < windows.size() && i < 3; ++i) {
        const auto& w = windows[i];
        GenerationPhaseTiming t;
        t.phase = names[i];
        t.started_at = quarn_json::Finite::clamp(static_cast<double>(w.started_ms), 0, 1e300);
        t.finished_at = quarn_json::Finite::clamp(
            static_cast<double>(std::max(w.started_ms, w.ended_ms)), 0, 1e300);
        t.duration_ms = quarn_json::Finite::clamp(
            w.ended_ms > w.started_ms ? static_cast<double>(w.ended_ms - w.started_ms) : 0.0, 0,
            1e300);
        e.phases.push_back(std::move(t));
    }
    Object pairs;
    pairs["operation"] = quarn_engine_api::v2::display(recipe.operation);
    pairs["provider_id"] = recipe.provider_id;
    pairs["plugin_version"] = recipe.plugin_version;
    pairs["descriptor_hash"] = recipe.descriptor_hash;
    pairs["engine_family"] = context.descriptor.engine_family;
    pairs["profile_id"] = recipe.profile_id;
    for (const auto& p : context.descriptor.profiles) {
        if (p.id != recipe.profile_id) continue;
        for (const auto& m : context.descriptor.models) {
            if (m.id != p.model_id) continue;
            pairs["model_id"] = m.id;
            pairs["model_revision"] = m.revision;
            break;
        }
        break;
    }
    if (recipe.advanced) {
        const Value advanced = quarn_json::to_value(*recipe.advanced);
        pairs["advanced"] = advanced.is_object() ? json_text(advanced) : std::string("null");
    }
    if (preview && !preview->empty()) pairs["preview_output"] = *preview;
    auto number = [](double d) { return std::isfinite(d) ? Value(d) : Value(nullptr); };
    if (recipe.target_duration_sec)
        pairs["target_duration_sec"] = number(*recipe.target_duration_sec);
    if (recipe.seed) pairs["seed"] = static_cast<std::uint64_t>(*recipe.seed);
    if (recipe.common && recipe.common->bpm) pairs["bpm"] = number(*recipe.common->bpm);
    e.resolved_synth_text = "[" + json_text(Value(pairs)) + "]";
    e.effective_request = std::move(pairs);
    e.engine.id = context.identity.plugin_id;
    e.engine.version = context.identity.version;
    return e;
}

} // namespace quarn_engine_v2::evidence
