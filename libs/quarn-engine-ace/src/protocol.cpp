#include "quarn_engine_ace/protocol.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_media/wav.hpp"

#include <algorithm>

namespace quarn_engine_ace::protocol {

using quarn_json::Object;
using quarn_json::Value;

namespace {

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    auto t = quarn_contract::jsstr::js_trim(*s);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Replaces a member where it stands, or appends it.
void set(Object& o, std::string_view key, Value v) {
    if (auto* existing = o.if_contains(key)) {
        *existing = std::move(v);
        return;
    }
    o[key] = std::move(v);
}

} // namespace

Object lm_body(const GenerateRequest& request) {
    static const quarn_contract::engine::GenerateConfig none;
    const auto& c = request.config ? *request.config : none;
    Object o;
    o["caption"] = request.prompt;
    o["lm_mode"] = "generate";
    if (auto lyrics = trimmed_nonempty(request.lyrics))
        o["lyrics"] = *request.lyrics;
    else if (!c.auto_lyrics.value_or(false))
        o["lyrics"] = "[Instrumental]";
    if (request.seed) o["seed"] = static_cast<std::uint64_t>(*request.seed);
    if (c.lm_seed) o["lm_seed"] = static_cast<std::uint64_t>(*c.lm_seed);
    if (request.duration_sec.value() > 0)
        o["duration"] = quarn_json::json_number(request.duration_sec.value());
    if (c.steps && *c.steps > 0) o["inference_steps"] = quarn_json::json_number(*c.steps);
    if (auto n = trimmed_nonempty(c.negative_prompt)) o["lm_negative_prompt"] = *n;
    if (c.bpm && *c.bpm > 0) o["bpm"] = quarn_json::json_number(*c.bpm);
    if (auto k = trimmed_nonempty(c.keyscale)) o["keyscale"] = *k;
    if (auto t = trimmed_nonempty(c.time_signature)) o["timesignature"] = *t;
    if (c.guidance) o["guidance_scale"] = quarn_json::json_number(*c.guidance);
    if (c.shift) o["shift"] = quarn_json::json_number(*c.shift);
    if (c.solver) o["solver"] = quarn_json::tag_of(*c.solver);
    if (c.temperature) o["lm_temperature"] = quarn_json::json_number(*c.temperature);
    if (c.rewrite_prompt) o["use_cot_caption"] = *c.rewrite_prompt;
    if (auto m = trimmed_nonempty(c.lm_model)) o["lm_model"] = *m;
    if (auto m = trimmed_nonempty(c.synth_model)) o["synth_model"] = *m;
    if (auto a = trimmed_nonempty(c.adapter)) o["adapter"] = *a;
    if (c.adapter_scale) o["adapter_scale"] = quarn_json::json_number(*c.adapter_scale);
    return o;
}

std::expected<std::vector<Object>, EngineError> synth_body(std::string_view lm_result,
                                                           std::string_view output_format,
                                                           const GenerateRequest* request) {
    auto parsed = quarn_json::parse(lm_result);
    if (!parsed) return std::unexpected(EngineError::other(parsed.error().display()));
    std::vector<Value> results;
    if (parsed->is_array())
        results.assign(parsed->get_array().begin(), parsed->get_array().end());
    else
        results.push_back(std::move(*parsed));
    std::vector<std::pair<std::string, Value>> overrides;
    if (request) {
        if (request->seed)
            overrides.emplace_back("seed", static_cast<std::uint64_t>(*request->seed));
        if (const auto& c = request->config) {
            if (c->steps)
                overrides.emplace_back("inference_steps", quarn_json::json_number(*c->steps));
            if (c->guidance)
                overrides.emplace_back("guidance_scale", quarn_json::json_number(*c->guidance));
            if (c->shift) overrides.emplace_back("shift", quarn_json::json_number(*c->shift));
            if (c->solver) overrides.emplace_back("solver", quarn_json::tag_of(*c->solver));
            if (c->synth_model && !c->synth_model->empty())
                overrides.emplace_back("synth_model", *c->synth_model);
            if (c->adapter && !c->adapter->empty()) overrides.emplace_back("adapter", *c->adapter);
            if (c->adapter_scale)
                overrides.emplace_back("adapter_scale", quarn_json::json_number(*c->adapter_scale));
        }
    }
    std::vector<Object> out;
    for (auto& r : results) {
        Object o = r.is_object() ? std::move(r.get_object()) : Object{};
        for (const auto& [k, v] : overrides)
            set(o, k, v);
        set(o, "output_format", Value(output_format));
        out.push_back(std::move(o));
    }
    return out;
}

std::expected<std::string, EngineError> parse_job_id(const Value& answer) {
    const EngineError none("no_job_id", "response carried no job id");
    const auto* o = answer.if_object();
    const auto* id = o ? o->if_contains("id") : nullptr;
    if (!id || id->is_null()) return std::unexpected(none);
    if (id->is_string()) {
        if (id->get_string().empty()) return std::unexpected(none);
        return std::string(id->get_string());
    }
    if (id->is_int64()) return std::to_string(id->get_int64());
    if (id->is_uint64()) return std::to_string(id->get_uint64());
    if (id->is_double()) return quarn_contract::jsstr::js_number_to_string(id->get_double());
    if (id->is_bool()) return std::string(id->get_bool() ? "true" : "false");
    return quarn_json::to_string(*id);
}

bool is_terminal_failure(std::optional<std::string_view> status) {
    const auto s = status.value_or("");
    return quarn_json::ascii::iequals(s, "failed") || quarn_json::ascii::iequals(s, "cancelled");
}

std::expected<WavCandidate, EngineError> normalize_candidate(std::string_view bytes) {
    auto prefix = quarn_media::wav::normalize_wav_prefix(std::as_bytes(std::span(bytes)));
    if (!prefix)
        return std::unexpected(EngineError("bad_wav", std::string(prefix.error().code) + ": " +
                                                          prefix.error().message));
    WavCandidate out;
    out.facts = prefix->facts;
    out.bytes = std::string(reinterpret_cast<const char*>(prefix->container.data()),
                            prefix->container.size());
    return out;
}

std::expected<WavCandidate, EngineError> carve_wav(std::string_view b) {
    if (b.size() >= kBatchBoundary.size()) {
        std::vector<std::size_t> starts;
        for (auto at = b.find(kBatchBoundary); at != std::string_view::npos;
             at = b.find(kBatchBoundary, at + kBatchBoundary.size()))
            starts.push_back(at);
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t from = starts[i] + kBatchBoundary.size();
            const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : b.size();
            const auto part = b.substr(from, to - from);
            if (part.size() < 2) continue;
            const auto crlf = part.size() >= 4 ? part.find("\r\n\r\n") : std::string_view::npos;
            const auto lf = part.find("\n\n");
            std::size_t sep_at, sep_len;
            if (crlf == std::string_view::npos && lf == std::string_view::npos) continue;
            if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
                sep_at = crlf;
                sep_len = 4;
            } else {
                sep_at = lf;
                sep_len = 2;
            }
            if (sep_at == 0) continue;
            std::string headers(part.substr(0, sep_at));
            for (auto& c : headers)
                c = quarn_json::ascii::to_lower(c);
            const bool wav = headers.find("audio/wav") != std::string::npos ||
                             (headers.find("audio/") != std::string::npos &&
                              headers.find("wav") != std::string::npos);
            if (!wav) continue;
            return normalize_candidate(b.substr(from + sep_at + sep_len));
        }
    }
    if (b.size() >= 4)
        if (auto riff = b.find("RIFF"); riff != std::string_view::npos)
            return normalize_candidate(b.substr(riff));
    return std::unexpected(EngineError("no_audio", "no audio/wav part in the /synth response"));
}

bool valid_comparison_blueprint(std::string_view text) {
    if (text.size() > 163'840) return false;
    auto parsed = quarn_json::parse(text);
    if (!parsed) return false;
    std::vector<const Value*> entries;
    if (parsed->is_array()) {
        const auto& a = parsed->get_array();
        if (a.empty() || a.size() > 4) return false;
        for (const auto& e : a)
            entries.push_back(&e);
    } else {
        entries.push_back(&*parsed);
    }
    return std::all_of(entries.begin(), entries.end(), [](const Value* e) {
        const auto* o = e->if_object();
        const auto* codes = o ? o->if_contains("audio_codes") : nullptr;
        if (!codes || !codes->is_string()) return false;
        const auto n = quarn_contract::jsstr::utf16_len(codes->get_string());
        return n >= 1 && n <= 131'072;
    });
}

} // namespace quarn_engine_ace::protocol
