#include "quarn_engine_ace/props.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace quarn_engine_ace::props {

using quarn_json::Value;
using Msg = std::string;
template <class T> using R = std::expected<T, Msg>;

std::expected<Value, std::string>
read_props_value(const quarn_sidecar::transport::TransportResponse& response) {
    if (!response.ok())
        return std::unexpected(fmt::format("engine /props returned HTTP {}", response.status));
    std::string type(response.header("content-type").value_or(""));
    for (auto& c : type)
        c = quarn_json::ascii::to_lower(c);
    if (!type.starts_with("application/json"))
        return std::unexpected(std::string("engine /props did not return JSON"));
    const auto too_large = [] { return std::string("engine /props response is too large"); };
    if (auto length = response.header("content-length")) {
        if (length->empty() || !std::all_of(length->begin(), length->end(),
                                            [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(too_large());
        const auto digits = length->find_first_not_of('0');
        const auto significant =
            digits == std::string_view::npos ? std::string_view("0") : length->substr(digits);
        if (significant.size() > 7 || std::stoull(std::string(significant)) > kPropsMaxBytes)
            return std::unexpected(too_large());
    }
    if (response.body.size() > kPropsMaxBytes) return std::unexpected(too_large());
    if (!quarn_storage::utf8::valid(response.body))
        return std::unexpected(std::string("engine /props response is not valid UTF-8"));
    std::string_view text = response.body;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto value = quarn_json::parse(text);
    if (!value) return std::unexpected(std::string("engine /props response is not valid JSON"));
    return std::move(*value);
}

std::expected<EngineProps, std::string>
read_engine_props(const quarn_sidecar::transport::TransportResponse& response) {
    auto value = read_props_value(response);
    if (!value) return std::unexpected(std::move(value.error()));
    return parse_engine_props(*value);
}

namespace {

const Value* member(const Value* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    return object->get_object().if_contains(key);
}

R<const quarn_json::Object*> object(const Value* v, const std::string& path) {
    if (!v || !v->is_object()) return std::unexpected(path + " is not an object");
    return &v->get_object();
}

R<std::string> string(const Value* v, const std::string& path, std::size_t limit) {
    if (!v || !v->is_string()) return std::unexpected(path + " is invalid");
    std::string_view s = v->get_string();
    if (s.empty() || quarn_contract::jsstr::js_trim(s) != s || s.size() > limit)
        return std::unexpected(path + " is invalid");
    return std::string(s);
}

R<std::string> optional_string(const Value* v, const std::string& path) {
    if (!v || (v->is_string() && v->get_string().empty())) return std::string();
    return string(v, path, 512);
}

R<std::vector<std::string>> string_array(const Value* v, const std::string& path,
                                         bool empty_allowed) {
    if (!v || !v->is_array()) return std::unexpected(path + " is invalid");
    const auto& a = v->get_array();
    if (a.size() > 64 || (a.empty() && !empty_allowed))
        return std::unexpected(path + " is invalid");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto s = string(&a[i], fmt::format("{}[{}]", path, i), 512);
        if (!s) return std::unexpected(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    std::set<std::string> seen(out.begin(), out.end());
    if (seen.size() != out.size()) return std::unexpected(path + " has duplicates");
    return out;
}

R<double> finite(const Value* v, const std::string& path, double min, double max) {
    auto n = v ? quarn_json::number_as_double(*v) : std::nullopt;
    if (!n || !std::isfinite(*n) || *n < min || *n > max)
        return std::unexpected(path + " is invalid");
    return *n;
}

R<EnginePreset> preset(const Value* v, const std::string& path) {
    auto o = object(v, path);
    if (!o) return std::unexpected(std::move(o.error()));
    EnginePreset p;
    auto steps = finite(member(v, "inference_steps"), path + ".inference_steps", 1, 1000);
    if (!steps || std::trunc(*steps) != *steps)
        return std::unexpected(path + ".inference_steps is invalid");
    p.inference_steps = *steps;
    auto guidance = finite(member(v, "guidance_scale"), path + ".guidance_scale", 0, 100);
    if (!guidance) return std::unexpected(std::move(guidance.error()));
    p.guidance_scale = *guidance;
    auto shift = finite(member(v, "shift"), path + ".shift", 0, 100);
    if (!shift) return std::unexpected(std::move(shift.error()));
    p.shift = *shift;
    return p;
}

R<std::string> or_first(std::string name, const std::vector<std::string>& list,
                        const std::string& path) {
    if (!name.empty()) return name;
    if (!list.empty()) return list.front();
    return std::unexpected(path + " is invalid");
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

} // namespace

std::expected<EngineProps, std::string> parse_engine_props(const Value& value) {
#define QUARN_TRY(var, expr)                                                                       \
    auto var = (expr);                                                                             \
    if (!var) return std::unexpected(std::move(var.error()))
    if (!value.is_object()) return std::unexpected(std::string("engine props is not an object"));
    const Value* root = &value;
    QUARN_TRY(models, object(member(root, "models"), "models"));
    const Value* m = member(root, "models");
    EngineProps p;
    QUARN_TRY(lm, string_array(member(m, "lm"), "models.lm", false));
    QUARN_TRY(dit, string_array(member(m, "dit"), "models.dit", false));
    QUARN_TRY(embedding, string_array(member(m, "embedding"), "models.embedding", false));
    QUARN_TRY(vae, string_array(member(m, "vae"), "models.vae", false));
    QUARN_TRY(adapters, string_array(member(root, "adapters"), "adapters", true));
    QUARN_TRY(def_obj, object(member(root, "default"), "default"));
    const Value* d = member(root, "default");
    QUARN_TRY(lm_name, optional_string(member(d, "lm_model"), "default.lm_model"));
    QUARN_TRY(lm_default, or_first(*lm_name, *lm, "default.lm_model"));
    QUARN_TRY(synth_name, optional_string(member(d, "synth_model"), "default.synth_model"));
    QUARN_TRY(synth_default, or_first(*synth_name, *dit, "default.synth_model"));
    QUARN_TRY(adapter, optional_string(member(d, "adapter"), "default.adapter"));
    if (!contains(*lm, *lm_default))
        return std::unexpected(std::string("default.lm_model is not installed"));
    if (!contains(*dit, *synth_default))
        return std::unexpected(std::string("default.synth_model is not installed"));
    if (!adapter->empty() && !contains(*adapters, *adapter))
        return std::unexpected(std::string("default.adapter is not installed"));
    QUARN_TRY(presets, object(member(root, "presets"), "presets"));
    QUARN_TRY(version, string(member(root, "version"), "version", 128));
    QUARN_TRY(temperature, finite(member(d, "lm_temperature"), "default.lm_temperature", 0, 10));
    const Value* solver = member(d, "solver");
    std::optional<EngineSolver> parsed_solver;
    if (solver && solver->is_string())
        parsed_solver = quarn_json::from_tag<EngineSolver>(solver->get_string());
    if (!parsed_solver) return std::unexpected(std::string("default.solver is invalid"));
    const Value* ts = member(d, "timesignature");
    if (!ts || !ts->is_string())
        return std::unexpected(std::string("default.timesignature is invalid"));
    const std::string_view tsv = ts->get_string();
    if (!(tsv.empty() || tsv == "2" || tsv == "3" || tsv == "4" || tsv == "6"))
        return std::unexpected(std::string("default.timesignature is invalid"));
    const Value* cot = member(d, "use_cot_caption");
    if (!cot || !cot->is_bool())
        return std::unexpected(std::string("default.use_cot_caption is invalid"));
    QUARN_TRY(scale, finite(member(d, "adapter_scale"), "default.adapter_scale", -100, 100));
    const Value* pr = member(root, "presets");
    if (const Value* t = member(pr, "turbo")) {
        QUARN_TRY(turbo, preset(t, "presets.turbo"));
        p.turbo = *turbo;
    }
    if (const Value* s = member(pr, "sft")) {
        QUARN_TRY(sft, preset(s, "presets.sft"));
        p.sft = *sft;
    }
#undef QUARN_TRY
    (void)models;
    (void)embedding;
    (void)vae;
    (void)def_obj;
    (void)presets;
    p.version = std::move(*version);
    p.lm_models = std::move(*lm);
    p.dit_models = std::move(*dit);
    p.adapters = std::move(*adapters);
    p.default_lm_model = std::move(*lm_default);
    p.default_synth_model = std::move(*synth_default);
    p.default_time_signature = std::string(tsv);
    p.default_adapter = std::move(*adapter);
    p.default_lm_temperature = *temperature;
    p.default_adapter_scale = *scale;
    p.default_use_cot_caption = cot->get_bool();
    p.default_solver = *parsed_solver;
    return p;
}

bool has_token(std::string_view name, std::string_view token) {
    std::string lower(name);
    for (auto& c : lower)
        c = quarn_json::ascii::to_lower(c);
    const auto delim = [](char c) { return c == '-' || c == '.' || c == '_'; };
    for (auto at = lower.find(token); at != std::string::npos; at = lower.find(token, at + 1)) {
        const bool before = at == 0 || delim(lower[at - 1]);
        const auto end = at + token.size();
        const bool after = end == lower.size() || delim(lower[end]);
        if (before && after) return true;
    }
    return false;
}

std::vector<EngineProfile> profiles_from_props(const EngineProps& props) {
    std::vector<EngineProfile> out;
    if (props.default_solver != EngineSolver::Euler) return out;
    std::optional<std::string> turbo, xl_turbo, sft;
    for (const auto& name : props.dit_models) {
        const bool t = has_token(name, "turbo"), xl = has_token(name, "xl");
        if (!turbo && t && !xl) turbo = name;
        if (!xl_turbo && t && xl) xl_turbo = name;
        if (!sft && has_token(name, "sft") && !xl) sft = name;
    }
    using quarn_contract::engine_info::EngineProfileKind;
    using quarn_contract::engine_info::ProfileRange;
    const auto profile = [](std::string id, std::string name, EngineProfileKind kind,
                            std::string model, ProfileRange steps, ProfileRange guidance,
                            double shift) {
        EngineProfile p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.kind = kind;
        p.synth_model = std::move(model);
        p.steps = steps;
        p.guidance = guidance;
        p.shift = shift;
        p.solver = EngineSolver::Euler;
        return p;
    };
    if (props.turbo && *props.turbo == EnginePreset{8, 1, 3}) {
        if (turbo) {
            out.push_back(profile("turbo-validated", "Turbo / 8", EngineProfileKind::Validated,
                                  *turbo, {8, 8, 8}, {1, 1, 1}, 3));
            out.push_back(profile("turbo-expert", "Turbo experiment", EngineProfileKind::Expert,
                                  *turbo, {8, 1, 20}, {1, 1, 1}, 3));
        }
        if (xl_turbo)
            out.push_back(profile("xl-turbo-experiment", "XL Turbo / 8 experiment",
                                  EngineProfileKind::Expert, *xl_turbo, {8, 8, 8}, {1, 1, 1}, 3));
    }
    if (props.sft && *props.sft == EnginePreset{50, 1, 1} && sft)
        out.push_back(profile("sft-experiment", "SFT / 50 experiment", EngineProfileKind::Expert,
                              *sft, {50, 50, 50}, {1, 1, 7}, 1));
    return out;
}

EngineRuntimeInfo runtime_from_props(const EngineProps& props) {
    EngineRuntimeInfo r;
    r.version = props.version;
    r.lm_models = props.lm_models;
    r.synth_models = props.dit_models;
    r.adapters = props.adapters;
    r.solvers = {EngineSolver::Euler, EngineSolver::Sde, EngineSolver::Dpm3m, EngineSolver::Stork4};
    r.default_lm_model = props.default_lm_model;
    r.default_synth_model = props.default_synth_model;
    r.default_temperature = props.default_lm_temperature;
    return r;
}

} // namespace quarn_engine_ace::props
