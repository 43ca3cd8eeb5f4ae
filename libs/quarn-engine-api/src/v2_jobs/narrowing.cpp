#include "quarn_engine_api/v2_jobs/narrowing.hpp"

#include <algorithm>

namespace quarn_engine_api::v2_jobs::narrowing {

namespace {

using quarn_contract::engine_v2::control::ControlKind;
using quarn_contract::engine_v2::control::EngineAdvancedControlV2;
using v2::EngineDescriptorV2;
using v2::EngineOperationV2;

template <class C, class T> bool contains(const C& c, const T& v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

std::string join(std::string_view a, std::string_view b) {
    std::string out(a);
    out.push_back('.');
    out += b;
    return out;
}

void compare_inputs(const EngineOperationV2& s, const EngineOperationV2& l, std::string_view o,
                    json::ErrorList& errors) {
    for (const auto& input : l.inputs) {
        const std::string p = join(join(o, "inputs"), v2::display(input.role));
        const auto* signed_input = s.input(input.role);
        if (!signed_input) {
            broadened(p, errors);
            continue;
        }
        const bool extra_format =
            std::any_of(input.formats.begin(), input.formats.end(),
                        [&](auto f) { return !contains(signed_input->formats, f); });
        if (extra_format) broadened(join(p, "formats"), errors);
        if (input.max_duration_sec > signed_input->max_duration_sec)
            broadened(join(p, "maxDurationSec"), errors);
        if (input.max_ranges > signed_input->max_ranges) broadened(join(p, "maxRanges"), errors);
    }
}

void compare_advanced(const EngineOperationV2& s, const EngineOperationV2& l, std::string_view o,
                      json::ErrorList& errors) {
    for (const EngineAdvancedControlV2& control : l.advanced_controls) {
        const std::string p = join(join(o, "advancedControls"), control.id());
        const auto* signed_control = s.advanced_control(control.id());
        if (!signed_control || signed_control->kind() != control.kind()) {
            broadened(p, errors);
            continue;
        }
        switch (control.kind()) {
        case ControlKind::Number:
        case ControlKind::Integer: {
            const auto* live = control.as_numeric();
            const auto* sig = signed_control->as_numeric();
            if (live->min.value() < sig->min.value() || live->max.value() > sig->max.value())
                broadened(join(p, "range"), errors);
            break;
        }
        case ControlKind::Enum: {
            const auto& sig = signed_control->as_enum()->values;
            const auto& live = control.as_enum()->values;
            if (std::any_of(live.begin(), live.end(), [&](auto& v) { return !contains(sig, v); }))
                broadened(join(p, "values"), errors);
            break;
        }
        case ControlKind::Boolean:
            break;
        }
    }
}

void compare_operation(const EngineOperationV2& s, const EngineOperationV2& l, std::string_view o,
                       json::ErrorList& errors) {
    compare_inputs(s, l, o, errors);

    if (l.prompt) {
        if (!s.prompt)
            broadened(join(o, "prompt"), errors);
        else if (l.prompt->max_bytes > s.prompt->max_bytes)
            broadened(join(o, "prompt.maxBytes"), errors);
    }
    if (l.lyrics) {
        if (!s.lyrics)
            broadened(join(o, "lyrics"), errors);
        else if (l.lyrics->max_bytes > s.lyrics->max_bytes)
            broadened(join(o, "lyrics.maxBytes"), errors);
    }
    if (l.duration && (!s.duration || l.duration->min_sec < s.duration->min_sec ||
                       l.duration->max_sec > s.duration->max_sec))
        broadened(join(o, "duration"), errors);

    for (const auto& output : l.outputs) {
        const auto* sig = s.output(output.role);
        if (!sig || sig->max_count < output.max_count)
            broadened(join(join(o, "outputs"), quarn_json::tag_of(output.role)), errors);
    }
    for (auto control : l.common_controls) {
        if (!contains(s.common_controls, control))
            broadened(join(join(o, "commonControls"), quarn_json::tag_of(control)), errors);
    }
    compare_advanced(s, l, o, errors);
    for (const auto& id : l.profile_ids) {
        if (!contains(s.profile_ids, id)) broadened(join(join(o, "profileIds"), id), errors);
    }
    if (l.adapters) {
        if (!s.adapters) {
            broadened(join(o, "adapters"), errors);
        } else {
            if (l.adapters->max_active > s.adapters->max_active)
                broadened(join(o, "adapters.maxActive"), errors);
            for (const auto& family : l.adapters->families) {
                if (!contains(s.adapters->families, family))
                    broadened(join(o, "adapters.families." + family), errors);
            }
        }
    }
    if (l.seed == v2::EngineSeedModeV2::Uint32 && s.seed == v2::EngineSeedModeV2::None)
        broadened(join(o, "seed"), errors);
    if (l.cancellation && !s.cancellation) broadened(join(o, "cancellation"), errors);
}

std::string model_identity(const v2::EngineModelV2& m) {
    return m.id + "@" + m.revision;
}

} // namespace

void broadened(std::string_view path, json::ErrorList& errors) {
    std::string m(path);
    m += ": live descriptor broadens the signed claim";
    errors.push_back(std::move(m));
}

json::ErrorList engine_descriptor_narrowing_errors_v2(const EngineDescriptorV2& signed_,
                                                      const EngineDescriptorV2& live) {
    return engine_descriptor_narrowing_errors_v2_at(signed_, live, "live");
}

json::ErrorList engine_descriptor_narrowing_errors_v2_at(const EngineDescriptorV2& signed_,
                                                         const EngineDescriptorV2& live,
                                                         std::string_view root) {
    json::ErrorList errors;
    if (signed_.engine_family != live.engine_family)
        errors.push_back(join(root, "engineFamily") + ": does not match the signed descriptor");

    std::vector<std::string> signed_models;
    for (const auto& m : signed_.models)
        signed_models.push_back(model_identity(m));
    for (const auto& m : live.models) {
        const std::string identity = model_identity(m);
        if (!contains(signed_models, identity))
            broadened(join(join(root, "models"), identity), errors);
    }
    for (const auto& p : live.profiles) {
        const bool known = std::any_of(signed_.profiles.begin(), signed_.profiles.end(),
                                       [&](const auto& s) { return s.id == p.id; });
        if (!known) broadened(join(join(root, "profiles"), p.id), errors);
    }
    for (const auto& phase : live.phases) {
        if (!contains(signed_.phases, phase)) broadened(join(join(root, "phases"), phase), errors);
    }
    for (const auto& op : live.operations) {
        const std::string o = join(join(root, "operations"), v2::display(op.id));
        const EngineOperationV2* sig = signed_.operation(op.id);
        if (!sig) {
            broadened(o, errors);
            continue;
        }
        compare_operation(*sig, op, o, errors);
    }
    return errors;
}

} // namespace quarn_engine_api::v2_jobs::narrowing
