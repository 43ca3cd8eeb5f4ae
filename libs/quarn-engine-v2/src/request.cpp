#include "quarn_engine_v2/request.hpp"

#include "quarn_contract/jsstr.hpp"
#include "quarn_engine_api/v2_jobs/recipe.hpp"
#include "quarn_engine_api/v2_jobs/recipe_check.hpp"
#include "quarn_json/codec.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace quarn_engine_v2::request {

namespace {

using quarn_contract::engine_info::AdvancedValue;
using quarn_contract::engine_info::AdvancedValues;
using quarn_contract::engine_v2::control::ControlKind;
using quarn_contract::engine_v2::control::EngineAdvancedControlV2;
using quarn_contract::jsstr::js_number_to_string;
using quarn_contract::jsstr::utf16_len;
using quarn_engine_api::v2::EngineCommonControlV2;
using quarn_engine_api::v2::EngineOperationIdV2;
using quarn_engine_api::v2::EngineSeedModeV2;
using quarn_json::Object;
using quarn_json::Value;

const Value* member(const Object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

bool finite_number(const Value& v) {
    auto d = quarn_json::number_as_double(v);
    return d && std::isfinite(*d);
}

bool declares(const EngineOperationV2& op, EngineCommonControlV2 control) {
    for (auto c : op.common_controls)
        if (c == control) return true;
    return false;
}

std::uint32_t random_seed() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine() >> 32);
}

} // namespace

bool is_uint32_value(const Value& value) {
    auto d = quarn_json::number_as_double(value);
    if (!d || !std::isfinite(*d) || std::floor(*d) != *d) return false;
    return *d >= 0 && *d <= 4294967295.0;
}

bool id_like(std::string_view text) {
    if (text.empty()) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text.front())) return false;
    for (char c : text.substr(1))
        if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

std::optional<std::string> v2_request_error(const Value& request) {
    if (!request.is_object() && !request.is_array()) return "request must be an object";
    if (request.is_array()) return "prompt is required";
    const auto& o = request.get_object();
    const Value* prompt = member(o, "prompt");
    if (!prompt || !prompt->is_string() ||
        quarn_contract::jsstr::js_trim(std::string_view(prompt->get_string())).empty())
        return "prompt is required";
    if (prompt->get_string().size() > kMaxPromptBytes) return "prompt is too long";
    const Value* duration = member(o, "durationSec");
    auto d = duration ? quarn_json::number_as_double(*duration) : std::nullopt;
    if (!d || !std::isfinite(*d) || *d < 1 || *d > 3600)
        return "durationSec must be 1 through 3600";
    const Value* preset = member(o, "preset");
    if (!preset || !preset->is_string() || utf16_len(std::string_view(preset->get_string())) > 64)
        return "preset must be a short string";
    if (const Value* seed = member(o, "seed"); seed && !is_uint32_value(*seed))
        return "seed must be a uint32";
    if (const Value* config = member(o, "config");
        config && !config->is_object() && !config->is_array())
        return "config must be an object";
    return std::nullopt;
}

std::optional<std::string> v2_canonical_request_error(const Value& request) {
    if (auto shape = v2_request_error(request)) return shape;
    const auto& o = request.get_object();
    if (!id_like(std::string_view(o.at("preset").get_string())))
        return "preset must be a resolved profile id";
    if (const Value* config = member(o, "config")) {
        if (config->is_array()) {
            if (!config->get_array().empty()) return "config.0 is not a v2 engine control";
        } else {
            for (const auto& [k, v] : config->get_object()) {
                const std::string key(k);
                if (key == "bpm") {
                    if (!finite_number(v)) return "config.bpm must be a number";
                } else if (key == "keyscale" || key == "timeSignature" || key == "negativePrompt") {
                    if (!v.is_string()) return "config." + key + " must be a string";
                } else if (key == "advanced") {
                    if (!v.is_object()) return "config.advanced must be an object";
                    if (v.get_object().size() > 32) return "config.advanced has too many controls";
                    for (const auto& [ak, av] : v.get_object()) {
                        const std::string id(ak);
                        if (!id_like(id) || utf16_len(id) > 64)
                            return "config.advanced." + id + " is not a control id";
                        const bool ok =
                            av.is_bool() || finite_number(av) ||
                            (av.is_string() && utf16_len(std::string_view(av.get_string())) <= 128);
                        if (!ok)
                            return "config.advanced." + id +
                                   " must be a boolean, number, or short string";
                    }
                } else {
                    return "config." + key + " is not a v2 engine control";
                }
            }
        }
    }
    if (const Value* lyrics = member(o, "lyrics"); lyrics && !lyrics->is_string())
        return "lyrics must be a string";
    if (const Value* op = member(o, "operation");
        op && !(op->is_string() &&
                (op->get_string() == "music.generate" || op->get_string() == "audio.loop")))
        return "operation must be music.generate or audio.loop";
    return std::nullopt;
}

std::expected<const EngineOperationV2*, std::string>
operation_of(const EngineDescriptorV2& descriptor) {
    if (auto* op = descriptor.operation(EngineOperationIdV2::MusicGenerate)) return op;
    return std::unexpected(std::string("this engine does not declare music.generate"));
}

std::expected<const EngineOperationV2*, std::string>
operation_for(const EngineDescriptorV2& descriptor, const GenerateRequest& request) {
    EngineOperationIdV2 id = EngineOperationIdV2::MusicGenerate;
    if (auto it = request.extra.find("operation"); it != request.extra.end()) {
        const Value& v = it->value();
        if (v.is_string() && v.get_string() == "music.generate")
            id = EngineOperationIdV2::MusicGenerate;
        else if (v.is_string() && v.get_string() == "audio.loop")
            id = EngineOperationIdV2::AudioLoop;
        else
            return std::unexpected(std::string("operation must be music.generate or audio.loop"));
    }
    if (auto* op = descriptor.operation(id)) return op;
    return std::unexpected("this engine does not declare " +
                           std::string(quarn_engine_api::v2::display(id)));
}

std::expected<std::optional<AdvancedValues>, std::string>
resolve_advanced(const std::optional<AdvancedValues>& values,
                 const std::vector<EngineAdvancedControlV2>& controls) {
    if (!values || controls.empty()) return std::optional<AdvancedValues>();
    AdvancedValues accepted;
    for (const auto& control : controls) {
        auto it = values->find(control.id());
        if (it == values->end()) continue;
        const auto& value = it->second.value;
        auto fail = [&](std::string message) {
            return std::unexpected(std::string(control.label()) + ": " + message);
        };
        switch (control.kind()) {
        case ControlKind::Boolean:
            if (!std::holds_alternative<bool>(value)) return fail("must be on or off");
            break;
        case ControlKind::Number:
        case ControlKind::Integer: {
            if (!std::holds_alternative<quarn_json::Finite>(value)) return fail("must be a number");
            const double d = std::get<quarn_json::Finite>(value);
            if (control.kind() == ControlKind::Integer && std::floor(d) != d)
                return fail("must be a whole number");
            const double min = control.as_numeric()->min;
            const double max = control.as_numeric()->max;
            if (d < min || d > max)
                return fail("must be " + js_number_to_string(min) + " through " +
                            js_number_to_string(max));
            break;
        }
        case ControlKind::Enum: {
            const auto& options = control.as_enum()->values;
            bool found = false;
            if (auto* s = std::get_if<std::string>(&value))
                for (const auto& o : options)
                    found = found || o == *s;
            if (!found) {
                std::string list;
                for (std::size_t i = 0; i < options.size(); ++i)
                    list += (i ? ", " : "") + options[i];
                return fail("must be one of " + list);
            }
            break;
        }
        }
        accepted.insert_or_assign(std::string(control.id()), it->second);
    }
    if (accepted.empty()) return std::optional<AdvancedValues>();
    return std::optional<AdvancedValues>(std::move(accepted));
}

std::expected<std::string, std::string> chosen_profile(const EngineOperationV2& operation,
                                                       std::string_view preset) {
    const auto& ids = operation.profile_ids;
    if (!preset.empty() && std::find(ids.begin(), ids.end(), preset) != ids.end())
        return std::string(preset);
    if (ids.empty() || ids.front().empty())
        return std::unexpected(std::string("this engine declares no usable profile"));
    return ids.front();
}

std::expected<GenerateRequest, std::string>
resolve_v2_request(const GenerateRequest& request, const EngineDescriptorV2& descriptor) {
    auto op = operation_for(descriptor, request);
    if (!op) return std::unexpected(op.error());
    const EngineOperationV2& operation = **op;
    if (request.config && request.config->adapter && !request.config->adapter->empty())
        return std::unexpected(std::string(
            "this engine does not support styles \u2014 clear the style and try again"));
    if (request.lyrics && !operation.lyrics)
        return std::unexpected(std::string(
            "this engine does not support lyrics \u2014 clear the lyrics and try again"));
    auto profile = chosen_profile(operation, request.preset);
    if (!profile) return std::unexpected(std::move(profile.error()));

    quarn_contract::engine::GenerateConfig config;
    if (request.config) {
        const auto& c = *request.config;
        if (declares(operation, EngineCommonControlV2::NegativePrompt))
            config.negative_prompt = c.negative_prompt;
        if (declares(operation, EngineCommonControlV2::Bpm)) config.bpm = c.bpm;
        if (declares(operation, EngineCommonControlV2::Keyscale)) config.keyscale = c.keyscale;
        if (declares(operation, EngineCommonControlV2::TimeSignature))
            config.time_signature = c.time_signature;
        auto advanced = resolve_advanced(c.advanced, operation.advanced_controls);
        if (!advanced) return std::unexpected(advanced.error());
        config.advanced = std::move(*advanced);
    }
    std::optional<std::uint32_t> seed;
    if (operation.seed == EngineSeedModeV2::Uint32)
        seed = request.seed ? *request.seed : random_seed();
    if (operation.duration) {
        const double d = request.duration_sec;
        if (d < operation.duration->min_sec || d > operation.duration->max_sec)
            return std::unexpected("this engine renders " +
                                   js_number_to_string(operation.duration->min_sec) + " through " +
                                   js_number_to_string(operation.duration->max_sec) +
                                   " seconds \u2014 adjust the length");
    }
    GenerateRequest resolved;
    resolved.prompt = request.prompt;
    resolved.duration_sec = request.duration_sec;
    resolved.preset = std::move(*profile);
    resolved.seed = seed;
    if (operation.id != EngineOperationIdV2::MusicGenerate)
        resolved.extra["operation"] = quarn_engine_api::v2::display(operation.id);
    const bool any = config.negative_prompt || config.bpm || config.keyscale ||
                     config.time_signature || config.advanced;
    if (any) resolved.config = std::move(config);
    return resolved;
}

std::expected<EngineRecipeV2, std::string> checked_recipe(const Value& object,
                                                          const EngineDescriptorV2& descriptor) {
    auto recipe = quarn_engine_api::v2_jobs::recipe::parse_engine_recipe_v2(object);
    if (!recipe)
        return std::unexpected("engine recipe rejected: " + (recipe.error().empty()
                                                                 ? std::string("undefined")
                                                                 : recipe.error().front()));
    auto problems =
        quarn_engine_api::v2_jobs::recipe_check::engine_recipe_errors_v2(*recipe, descriptor);
    if (!problems.empty()) return std::unexpected("engine recipe rejected: " + problems.front());
    return std::move(*recipe);
}

std::expected<EngineRecipeV2, std::string> build_recipe(const GenerateRequest& request,
                                                        const RecipeContext& context) {
    auto op = operation_for(context.descriptor, request);
    if (!op) return std::unexpected(op.error());
    const EngineOperationV2& operation = **op;
    Object o;
    o["protocolVersion"] = 2;
    o["operation"] = quarn_engine_api::v2::display(operation.id);
    o["providerId"] = context.provider_id;
    o["pluginVersion"] = context.plugin_version;
    o["descriptorHash"] = context.descriptor_hash;
    o["profileId"] = request.preset;
    o["prompt"] = request.prompt;
    o["inputs"] = quarn_json::Array();
    if (operation.duration) o["targetDurationSec"] = static_cast<double>(request.duration_sec);
    if (request.config) {
        const auto& c = *request.config;
        Object common;
        if (c.negative_prompt) common["negativePrompt"] = *c.negative_prompt;
        if (c.bpm) common["bpm"] = *c.bpm;
        if (c.keyscale) common["keyscale"] = *c.keyscale;
        if (c.time_signature) common["timeSignature"] = *c.time_signature;
        if (!common.empty()) o["common"] = std::move(common);
        if (c.advanced) o["advanced"] = quarn_json::to_value(*c.advanced);
    }
    if (request.seed && operation.seed == EngineSeedModeV2::Uint32)
        o["seed"] = static_cast<std::uint64_t>(*request.seed);
    return checked_recipe(Value(std::move(o)), context.descriptor);
}

} // namespace quarn_engine_v2::request
