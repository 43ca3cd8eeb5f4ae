#include "quarn_engine_ace/comparison.hpp"

#include "quarn_json/codec.hpp"

#include <algorithm>

namespace quarn_engine_ace::comparison {

namespace {

// Numbers compare by value, so an integer and an equal float match.
bool same_values(const quarn_json::Value& a, const quarn_json::Value& b) {
    auto na = quarn_json::number_as_double(a), nb = quarn_json::number_as_double(b);
    if (na && nb) return *na == *nb;
    if (a.is_object() && b.is_object()) {
        const auto& oa = a.get_object();
        const auto& ob = b.get_object();
        if (oa.size() != ob.size()) return false;
        return std::all_of(oa.begin(), oa.end(), [&](const auto& kv) {
            const auto* other = ob.if_contains(kv.key());
            return other && same_values(kv.value(), *other);
        });
    }
    if (a.is_array() && b.is_array()) {
        const auto& xa = a.get_array();
        const auto& xb = b.get_array();
        if (xa.size() != xb.size()) return false;
        for (std::size_t i = 0; i < xa.size(); ++i)
            if (!same_values(xa[i], xb[i])) return false;
        return true;
    }
    return a == b;
}

bool validated_turbo(const GenerateRequest& r) {
    if (!r.config || r.preset != "turbo-validated") return false;
    const auto& c = *r.config;
    return c.steps == 8.0 && c.guidance == 1.0 && c.shift == 3.0 &&
           c.solver == quarn_contract::engine::EngineSolver::Euler;
}

} // namespace

GenerateConfig blueprint_config(const GenerateRequest& request) {
    GenerateConfig c = request.config.value_or(GenerateConfig{});
    c.steps.reset();
    c.guidance.reset();
    c.shift.reset();
    c.synth_model.reset();
    c.solver.reset();
    return c;
}

bool same_comparison_blueprint(const GenerateRequest& a, const GenerateRequest& b) {
    if (a.prompt != b.prompt || a.duration_sec.value() != b.duration_sec.value() ||
        a.lyrics != b.lyrics || a.seed != b.seed)
        return false;
    // Written through the record's own codec, the two configs compare member by member with
    // numbers by value and the extra members as maps.
    return same_values(quarn_json::to_value(blueprint_config(a)),
                       quarn_json::to_value(blueprint_config(b)));
}

std::optional<std::string> comparison_recipe_error(const GenerateRequest& control,
                                                   const GenerateRequest& candidate) {
    if (!validated_turbo(control))
        return std::string("comparison control is not the validated Turbo recipe");
    if (candidate.preset == "turbo-validated")
        return std::string("comparison candidate matches the control");
    const GenerateConfig none;
    const auto& cc = candidate.config ? *candidate.config : none;
    const auto& k = *control.config;
    if (cc.steps == 8.0 && cc.guidance == 1.0 && cc.shift == 3.0 &&
        cc.synth_model == k.synth_model && cc.solver == quarn_contract::engine::EngineSolver::Euler)
        return std::string("comparison candidate matches the control");
    if (same_comparison_blueprint(control, candidate)) return std::nullopt;
    return std::string("comparison candidates do not share one LM blueprint");
}

} // namespace quarn_engine_ace::comparison
