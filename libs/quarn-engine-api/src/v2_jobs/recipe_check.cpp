#include "quarn_engine_api/v2_jobs/recipe_check.hpp"

#include "quarn_contract/jsstr/number.hpp"

#include <algorithm>
#include <cmath>

namespace quarn_engine_api::v2_jobs::recipe_check {

namespace {

using quarn_contract::engine_v2::control::ControlKind;
using quarn_contract::jsstr::js_number_to_string;
using v2::EngineOperationV2;

void add(json::ErrorList& errors, std::string_view root, std::string_view rest,
         std::string_view text) {
    std::string m(root);
    m += rest;
    m += ": ";
    m += text;
    errors.push_back(std::move(m));
}

void check_texts(const EngineRecipeV2& r, const EngineOperationV2& op, std::string_view root,
                 json::ErrorList& errors) {
    if (!op.prompt) {
        if (r.prompt) add(errors, root, ".prompt", "operation takes no prompt");
    } else if (op.prompt->required && !r.prompt) {
        add(errors, root, ".prompt", "operation requires a prompt");
    } else if (r.prompt && r.prompt->size() > op.prompt->max_bytes) {
        add(errors, root, ".prompt", "exceeds the declared limit");
    }

    if (!op.lyrics) {
        if (r.lyrics) add(errors, root, ".lyrics", "operation takes no lyrics");
    } else if (r.lyrics && r.lyrics->size() > op.lyrics->max_bytes) {
        add(errors, root, ".lyrics", "exceeds the declared limit");
    }

    if (r.target_duration_sec) {
        const double d = *r.target_duration_sec;
        if (!op.duration)
            add(errors, root, ".targetDurationSec", "operation takes no target duration");
        else if (!(d >= op.duration->min_sec && d <= op.duration->max_sec))
            add(errors, root, ".targetDurationSec", "outside the declared range");
    }
}

void check_inputs(const EngineRecipeV2& r, const EngineOperationV2& op, std::string_view root,
                  json::ErrorList& errors) {
    std::vector<v2::EngineInputRoleV2> supplied;
    for (std::size_t i = 0; i < r.inputs.size(); ++i) {
        const auto& input = r.inputs[i];
        const std::string at = ".inputs[" + std::to_string(i) + "]";
        const auto* declared = op.input(input.role);
        if (!declared) {
            add(errors, root, at + ".role",
                "operation does not accept " + std::string(v2::display(input.role)));
            continue;
        }
        if (std::find(supplied.begin(), supplied.end(), input.role) != supplied.end())
            add(errors, root, at + ".role", "duplicate role");
        else
            supplied.push_back(input.role);
        if (input.range && declared->max_ranges == 0)
            add(errors, root, at + ".range", "operation does not accept ranges");
    }
    for (const auto& declared : op.inputs) {
        if (declared.required &&
            std::find(supplied.begin(), supplied.end(), declared.role) == supplied.end())
            add(errors, root, ".inputs",
                "missing required " + std::string(v2::display(declared.role)) + " input");
    }

    const auto* source = op.input(v2::EngineInputRoleV2::Source);
    const std::uint32_t limit = source ? source->max_ranges : 0;
    const std::size_t regions = r.regions ? r.regions->size() : 0;
    if (regions > limit)
        add(errors, root, ".regions",
            "operation accepts at most " + std::to_string(limit) + " regions");
}

void check_advanced(const EngineRecipeV2& r, const EngineOperationV2& op, std::string_view root,
                    json::ErrorList& errors) {
    if (!r.advanced) return;
    // std::map keeps the identifiers in ascending byte order, the order of the messages.
    for (const auto& [key, value] : *r.advanced) {
        const std::string at = ".advanced." + key;
        const auto* control = op.advanced_control(key);
        if (!control) {
            add(errors, root, at, "engine does not declare this control");
            continue;
        }
        const auto* number = std::get_if<quarn_json::Finite>(&value.value);
        switch (control->kind()) {
        case ControlKind::Boolean:
            if (!std::holds_alternative<bool>(value.value))
                add(errors, root, at, "expected a boolean");
            break;
        case ControlKind::Number:
        case ControlKind::Integer: {
            const auto* n = control->as_numeric();
            const bool in_range = number && std::isfinite(number->value()) &&
                                  number->value() >= n->min.value() &&
                                  number->value() <= n->max.value();
            if (!in_range) {
                add(errors, root, at,
                    "expected " + js_number_to_string(n->min) + " through " +
                        js_number_to_string(n->max));
            } else if (control->kind() == ControlKind::Integer &&
                       std::trunc(number->value()) != number->value()) {
                add(errors, root, at, "expected an integer");
            }
            break;
        }
        case ControlKind::Enum: {
            const auto* t = std::get_if<std::string>(&value.value);
            const auto& values = control->as_enum()->values;
            if (!t || std::find(values.begin(), values.end(), *t) == values.end())
                add(errors, root, at, "expected one of the declared values");
            break;
        }
        }
    }
}

} // namespace

json::ErrorList engine_recipe_errors_v2(const EngineRecipeV2& recipe,
                                        const v2::EngineDescriptorV2& descriptor) {
    return engine_recipe_errors_v2_at(recipe, descriptor, "recipe");
}

json::ErrorList engine_recipe_errors_v2_at(const EngineRecipeV2& recipe,
                                           const v2::EngineDescriptorV2& descriptor,
                                           std::string_view root) {
    json::ErrorList errors;
    const EngineOperationV2* op = descriptor.operation(recipe.operation);
    if (!op) {
        add(errors, root, ".operation",
            "engine does not declare " + std::string(v2::display(recipe.operation)));
        return errors;
    }
    if (std::find(op->profile_ids.begin(), op->profile_ids.end(), recipe.profile_id) ==
        op->profile_ids.end())
        add(errors, root, ".profileId",
            "not declared for " + std::string(v2::display(recipe.operation)));

    check_texts(recipe, *op, root, errors);
    check_inputs(recipe, *op, root, errors);
    check_advanced(recipe, *op, root, errors);

    if (recipe.common) {
        for (std::string_view name : recipe.common->present_keys()) {
            const bool honoured =
                std::any_of(op->common_controls.begin(), op->common_controls.end(),
                            [&](auto c) { return quarn_json::tag_of(c) == name; });
            if (!honoured)
                add(errors, root, ".common." + std::string(name),
                    "engine does not honor this control");
        }
    }

    if (recipe.adapters) {
        if (!op->adapters) {
            if (!recipe.adapters->empty())
                add(errors, root, ".adapters", "operation takes no adapters");
        } else if (recipe.adapters->size() > op->adapters->max_active) {
            add(errors, root, ".adapters",
                "operation accepts at most " + std::to_string(op->adapters->max_active));
        }
    }

    if (op->seed == v2::EngineSeedModeV2::None && recipe.seed)
        add(errors, root, ".seed", "operation defines no seed semantics");
    return errors;
}

} // namespace quarn_engine_api::v2_jobs::recipe_check
