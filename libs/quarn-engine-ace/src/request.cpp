#include "quarn_engine_ace/request.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace quarn_engine_ace::request {

using quarn_contract::engine::EngineSolver;
using quarn_contract::engine::GenerateConfig;
using quarn_json::Value;

namespace {

constexpr std::string_view kInvalid = "generation request is invalid";
constexpr std::string_view kTopLevel = "generation request is invalid or too large";
constexpr std::string_view kConfigInvalid = "generation request config is invalid";
constexpr std::string_view kUnknownFields = "generation request config has unknown fields";
constexpr std::string_view kConfigValues = "generation request config is invalid or too large";
constexpr std::string_view kTooLarge = "generation request is too large";
constexpr std::string_view kSeeds = "generation request seeds were not resolved";
constexpr std::string_view kNotCanonical = "generation request was not canonically resolved";

const Value* get(const quarn_json::Object& o, std::string_view key) {
    return o.if_contains(key);
}

bool is_solver(const Value* v) {
    return v && v->is_string() && quarn_json::from_tag<EngineSolver>(v->get_string());
}

std::string number_text(double v) {
    return quarn_contract::jsstr::js_number_to_string(v);
}

std::string trimmed(std::string_view s) {
    return std::string(quarn_contract::jsstr::js_trim(s));
}

} // namespace

bool optional_number(const Value* value, bool integral, double min, double max) {
    if (!value) return true;
    auto n = quarn_json::number_as_double(*value);
    if (!n) return false;
    return std::isfinite(*n) && *n >= min && *n <= max && (!integral || std::trunc(*n) == *n);
}

std::optional<std::uint32_t> uint32(const Value& value) {
    auto n = quarn_json::number_as_double(value);
    if (!n || !std::isfinite(*n) || std::trunc(*n) != *n || *n < 0 || *n > 4294967295.0)
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> generation_request_error(const Value& request) {
    if (!request.is_object()) return std::string(kInvalid);
    const auto& o = request.get_object();
    const auto* prompt = get(o, "prompt");
    const auto* preset = get(o, "preset");
    const auto* duration = get(o, "durationSec");
    const auto* seed = get(o, "seed");
    const auto* lyrics = get(o, "lyrics");
    const bool top_ok = prompt && prompt->is_string() && prompt->get_string().size() <= 16'384 &&
                        !quarn_contract::jsstr::js_trim(prompt->get_string()).empty() && preset &&
                        preset->is_string() && !preset->get_string().empty() &&
                        preset->get_string().size() <= 128 && duration &&
                        quarn_json::is_number(*duration) &&
                        optional_number(duration, false, 4, 240) && (!seed || uint32(*seed)) &&
                        (!lyrics || (lyrics->is_string() && lyrics->get_string().size() <= 32'768));
    if (!top_ok) return std::string(kTopLevel);
    const auto* config = get(o, "config");
    if (config && !config->is_object()) return std::string(kConfigInvalid);
    static const quarn_json::Object empty;
    const auto& c = config ? config->get_object() : empty;
    static constexpr std::array<std::string_view, 16> known{
        "bpm",          "steps",         "shift",         "solver",
        "lmSeed",       "lmModel",       "adapter",       "keyscale",
        "guidance",     "autoLyrics",    "synthModel",    "temperature",
        "adapterScale", "rewritePrompt", "timeSignature", "negativePrompt"};
    for (const auto& kv : c)
        if (std::find(known.begin(), known.end(), std::string_view(kv.key())) == known.end())
            return std::string(kUnknownFields);
    const auto text_ok = [&](std::string_view key, std::size_t limit) {
        const auto* v = get(c, key);
        return !v || v->is_null() || (v->is_string() && v->get_string().size() <= limit);
    };
    const auto num_ok = [&](std::string_view key, bool integral, double min, double max) {
        const auto* v = get(c, key);
        return !v || (quarn_json::is_number(*v) && optional_number(v, integral, min, max));
    };
    const auto bool_ok = [&](std::string_view key) {
        const auto* v = get(c, key);
        return !v || v->is_bool();
    };
    const auto* solver = get(c, "solver");
    const auto* lm_seed = get(c, "lmSeed");
    const bool config_ok =
        text_ok("negativePrompt", 16'384) && text_ok("keyscale", 128) &&
        text_ok("timeSignature", 64) && text_ok("lmModel", 512) && text_ok("synthModel", 512) &&
        text_ok("adapter", 512) && num_ok("bpm", true, 1, 1000) && num_ok("steps", true, 1, 1000) &&
        num_ok("guidance", false, 0, 100) && num_ok("temperature", false, 0, 10) &&
        num_ok("shift", false, 0, 20) && num_ok("adapterScale", false, -100, 100) &&
        (!solver || is_solver(solver)) && (!lm_seed || uint32(*lm_seed)) &&
        bool_ok("rewritePrompt") && bool_ok("autoLyrics");
    if (!config_ok) return std::string(kConfigValues);
    if (quarn_json::to_string(request).size() > 49'152) return std::string(kTooLarge);
    return std::nullopt;
}

std::optional<std::string> canonical_request_error(const Value& request) {
    if (auto e = generation_request_error(request)) return e;
    const auto& o = request.get_object();
    const auto* config = get(o, "config");
    const auto* seed = get(o, "seed");
    if (!config || !config->is_object() || !seed || !uint32(*seed)) return std::string(kSeeds);
    const auto& c = config->get_object();
    const auto* lm_seed = get(c, "lmSeed");
    if (!lm_seed || !uint32(*lm_seed)) return std::string(kSeeds);
    const auto fail = [] { return std::optional<std::string>(std::string(kNotCanonical)); };
    const std::string_view preset = o.at("preset").get_string();
    const auto nonempty = [&](std::string_view key) {
        const auto* v = get(c, key);
        return v && v->is_string() && !v->get_string().empty();
    };
    const auto num = [&](std::string_view key) -> std::optional<double> {
        const auto* v = get(c, key);
        return v ? quarn_json::number_as_double(*v) : std::nullopt;
    };
    if (preset != "turbo-validated" && preset != "turbo-expert" &&
        preset != "xl-turbo-experiment" && preset != "sft-experiment")
        return fail();
    if (!nonempty("lmModel") || !nonempty("synthModel")) return fail();
    const auto steps = num("steps"), guidance = num("guidance"), shift = num("shift");
    if (!steps || !std::isfinite(*steps) || std::trunc(*steps) != *steps) return fail();
    if (!guidance || !shift || !(*shift > 0)) return fail();
    const auto* solver = get(c, "solver");
    if (!solver || !solver->is_string()) return fail();
    for (std::string_view key : {"temperature", "rewritePrompt", "autoLyrics", "adapterScale"})
        if (!get(c, key)) return fail();
    if (const auto* ts = get(c, "timeSignature")) {
        if (!ts->is_string()) return fail();
        const std::string_view t = ts->get_string();
        if (!(t.empty() || t == "2" || t == "3" || t == "4" || t == "6")) return fail();
    }
    const std::string_view solver_name = solver->get_string();
    if (preset == "turbo-validated") {
        if (*steps != 8 || *guidance != 1 || *shift != 3 || solver_name != "euler") return fail();
    } else if (preset == "turbo-expert") {
        if (*steps < 1 || *steps > 20 || *guidance != 1) return fail();
    } else if (preset == "xl-turbo-experiment") {
        if (*steps != 8 || *guidance != 1) return fail();
    } else {
        if (*steps != 50 || *guidance < 1 || *guidance > 7) return fail();
    }
    return std::nullopt;
}

std::expected<Value, std::string> request_value(const GenerateRequest& request) {
    try {
        return quarn_json::to_value(request);
    } catch (const std::exception&) {
        return std::unexpected(std::string(kInvalid));
    }
}

std::expected<std::string, std::string>
choose_installed(const std::optional<std::string>& requested, const std::string& fallback,
                 std::span<const std::string> installed, std::string_view noun) {
    std::string candidate = requested ? trimmed(*requested) : std::string();
    if (candidate.empty()) candidate = fallback;
    if (std::find(installed.begin(), installed.end(), candidate) == installed.end())
        return std::unexpected(std::string(noun) + " is not installed");
    return candidate;
}

std::expected<std::string, std::string>
choose_time_signature(const std::optional<std::string>& requested, const std::string& fallback) {
    std::string candidate = requested ? trimmed(*requested) : std::string();
    if (candidate.empty()) candidate = fallback;
    if (candidate.empty()) return candidate;
    if (candidate == "2" || candidate == "3" || candidate == "4" || candidate == "6")
        return candidate;
    return std::unexpected(std::string("beats per bar must be Auto, 2, 3, 4, or 6"));
}

double system_uint32() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<double>(static_cast<std::uint32_t>(generator() >> 32));
}

namespace {

// What resolving a request chose, each within the profile's and the engine's limits.
struct Choices {
    double steps = 0;
    double guidance = 0;
    bool shift_given = false;
    std::string lm_model;
    std::string synth_model;
    std::string adapter;
    std::optional<std::uint32_t> seed;
    std::optional<std::uint32_t> lm_seed;
    std::string time_signature;
};

// The request's settings checked against the profile and chosen among what is installed, and the
// seeds drawn where none was given; else the first refusal.
std::expected<Choices, std::string> choose_settings(const GenerateRequest& request,
                                                    const GenerateConfig& config,
                                                    const props::EngineProps& props,
                                                    const props::EngineProfile& profile,
                                                    SeedSource& seeds) {
    using Out = std::expected<Choices, std::string>;
    Choices chosen;
    const auto range_text = [](double lo, double hi) {
        return number_text(lo) + "\xE2\x80\x93" + number_text(hi);
    };
    const double steps = config.steps.value_or(profile.steps.default_value);
    if (!std::isfinite(steps) || std::trunc(steps) != steps || steps < profile.steps.min ||
        steps > profile.steps.max)
        return Out(std::unexpect, profile.name + " steps must be " +
                                      range_text(profile.steps.min, profile.steps.max));
    chosen.steps = steps;
    const double guidance = config.guidance.value_or(profile.guidance.default_value);
    if (!(guidance >= profile.guidance.min && guidance <= profile.guidance.max))
        return Out(std::unexpect, profile.name + " guidance must be " +
                                      range_text(profile.guidance.min, profile.guidance.max));
    chosen.guidance = guidance;
    chosen.shift_given = config.shift && *config.shift != 0;
    if (profile.kind == quarn_contract::engine_info::EngineProfileKind::Validated) {
        if (chosen.shift_given && *config.shift != profile.shift)
            return Out(std::unexpect,
                       profile.name + " shift is locked to " + number_text(profile.shift));
        if (config.solver && *config.solver != profile.solver)
            return Out(std::unexpect, profile.name + " solver is locked to " +
                                          std::string(quarn_json::tag_of(profile.solver)));
    }
    auto lm_model =
        choose_installed(config.lm_model, props.default_lm_model, props.lm_models, "LM model");
    if (!lm_model) return Out(std::unexpect, std::move(lm_model.error()));
    chosen.lm_model = std::move(*lm_model);
    auto synth_model = choose_installed(config.synth_model, profile.synth_model, props.dit_models,
                                        "synthesis model");
    if (!synth_model) return Out(std::unexpect, std::move(synth_model.error()));
    if (*synth_model != profile.synth_model)
        return Out(std::unexpect,
                   profile.name + " requires synthesis model " + profile.synth_model);
    chosen.synth_model = std::move(*synth_model);
    std::vector<std::string> allowed;
    if (props.default_adapter.empty()) allowed.emplace_back();
    allowed.insert(allowed.end(), props.adapters.begin(), props.adapters.end());
    auto adapter = choose_installed(config.adapter, props.default_adapter, allowed, "adapter");
    if (!adapter) return Out(std::unexpect, std::move(adapter.error()));
    chosen.adapter = std::move(*adapter);
    const auto draw = [&]() -> std::optional<std::uint32_t> {
        const double n = seeds ? seeds() : std::nan("");
        return uint32(Value(n));
    };
    chosen.seed = request.seed;
    if (!chosen.seed) {
        chosen.seed = draw();
        if (!chosen.seed) return Out(std::unexpect, "seed source did not return a uint32");
    }
    chosen.lm_seed = config.lm_seed;
    if (!chosen.lm_seed) {
        chosen.lm_seed = draw();
        if (!chosen.lm_seed) return Out(std::unexpect, "seed source did not return a uint32");
    }
    auto time_signature =
        choose_time_signature(config.time_signature, props.default_time_signature);
    if (!time_signature) return Out(std::unexpect, std::move(time_signature.error()));
    chosen.time_signature = std::move(*time_signature);
    return chosen;
}

// The resolved request: the asked one with every setting the engine takes written out.
GenerateRequest resolved_request(const GenerateRequest& request, const GenerateConfig& config,
                                 const props::EngineProps& props,
                                 const props::EngineProfile& profile, const Choices& chosen) {
    GenerateRequest out;
    out.prompt = trimmed(request.prompt);
    if (request.lyrics && !quarn_contract::jsstr::js_trim(*request.lyrics).empty())
        out.lyrics = request.lyrics;
    out.duration_sec = request.duration_sec;
    out.seed = chosen.seed;
    out.preset = profile.id;
    GenerateConfig c;
    const auto trimmed_opt = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        auto t = trimmed(*s);
        if (t.empty()) return std::nullopt;
        return t;
    };
    c.negative_prompt = trimmed_opt(config.negative_prompt);
    c.keyscale = trimmed_opt(config.keyscale);
    c.bpm = config.bpm;
    c.steps = chosen.steps;
    c.guidance = chosen.guidance;
    c.solver = config.solver.value_or(profile.solver);
    c.shift = chosen.shift_given ? *config.shift : profile.shift;
    c.temperature = config.temperature.value_or(props.default_lm_temperature);
    c.rewrite_prompt = config.rewrite_prompt.value_or(props.default_use_cot_caption);
    c.auto_lyrics = config.auto_lyrics.value_or(false);
    c.lm_model = chosen.lm_model;
    c.synth_model = chosen.synth_model;
    if (!chosen.time_signature.empty()) c.time_signature = chosen.time_signature;
    if (!chosen.adapter.empty()) c.adapter = chosen.adapter;
    c.adapter_scale = config.adapter_scale.value_or(props.default_adapter_scale);
    c.lm_seed = chosen.lm_seed;
    out.config = std::move(c);
    return out;
}

} // namespace

std::expected<GenerateRequest, std::string>
resolve_generation_request(const GenerateRequest& request, const props::EngineProps& props,
                           SeedSource& seeds) {
    using Out = std::expected<GenerateRequest, std::string>;
    auto value = request_value(request);
    if (!value) return Out(std::unexpect, std::move(value.error()));
    if (auto e = generation_request_error(*value)) return Out(std::unexpect, std::move(*e));
    const auto profiles = props::profiles_from_props(props);
    const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                      [&](const auto& p) { return p.id == request.preset; });
    if (profile == profiles.end())
        return Out(std::unexpect, "engine profile " + request.preset + " is unavailable");
    const GenerateConfig config = request.config.value_or(GenerateConfig{});
    auto chosen = choose_settings(request, config, props, *profile, seeds);
    if (!chosen) return Out(std::unexpect, std::move(chosen.error()));
    GenerateRequest out = resolved_request(request, config, props, *profile, *chosen);
    auto resolved = request_value(out);
    if (!resolved) return Out(std::unexpect, std::move(resolved.error()));
    if (auto e = canonical_request_error(*resolved)) return Out(std::unexpect, std::move(*e));
    return out;
}

} // namespace quarn_engine_ace::request
