// The strict recipe reader. Hand-written: its checks collect every problem in a fixed order,
// count texts in bytes and measure the whole document's size, which a codec table cannot say.
#include "quarn_engine_api/v2_jobs/recipe.hpp"

#include "../rules.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"

#include <array>
#include <cmath>

namespace quarn_engine_api::v2_jobs {

std::vector<std::string_view> EngineRecipeCommonV2::present_keys() const {
    std::vector<std::string_view> out;
    if (negative_prompt) out.push_back("negativePrompt");
    if (bpm) out.push_back("bpm");
    if (keyscale) out.push_back("keyscale");
    if (time_signature) out.push_back("timeSignature");
    return out;
}

} // namespace quarn_engine_api::v2_jobs

namespace quarn_engine_api::v2_jobs::recipe {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 15> kRecipeKeys{
    "protocolVersion", "operation", "providerId", "pluginVersion", "descriptorHash",
    "profileId",       "prompt",    "lyrics",     "inputs",        "targetDurationSec",
    "regions",         "common",    "advanced",   "adapters",      "seed"};
constexpr std::array<std::string_view, 3> kInputKeys{"role", "artifactId", "range"};
constexpr std::array<std::string_view, 2> kRangeKeys{"startSec", "endSec"};
constexpr std::array<std::string_view, 4> kCommonKeys{"negativePrompt", "bpm", "keyscale",
                                                      "timeSignature"};
constexpr std::array<std::string_view, 2> kAdapterKeys{"libraryId", "scale"};

bool sha256_hex(const Value* v) {
    const auto t = text(v);
    return t && quarn_contract::digest::is_sha256_hex(*t);
}

// A member that, when present, must be a string of lo..hi bytes.
void optional_string(const Object& o, std::string_view key, std::size_t lo, std::size_t hi,
                     std::string_view path, ErrorList& errors) {
    const Value* v = member(o, key);
    if (v && !bounded_string(v, lo, hi))
        add(errors, at_key(path, key), "expected a bounded string");
}

bool finite_numbers_only(const Value& v) {
    switch (v.kind()) {
    case boost::json::kind::double_:
        return std::isfinite(v.get_double());
    case boost::json::kind::array:
        for (const Value& e : v.get_array())
            if (!finite_numbers_only(e)) return false;
        return true;
    case boost::json::kind::object:
        for (const auto& m : v.get_object())
            if (!finite_numbers_only(m.value())) return false;
        return true;
    default:
        return true;
    }
}

void check_inputs(const Object& r, std::string_view path, ErrorList& errors) {
    const std::string inputs_path = at_key(path, "inputs");
    const Array* inputs = list(member(r, "inputs"));
    if (!inputs || inputs->size() > 4) {
        add(errors, inputs_path, "expected at most 4 inputs");
        return;
    }
    each_object(*inputs, inputs_path, errors, [&](const Object& input, const std::string& e) {
        json::exact_keys(input, kInputKeys, e, errors);
        const auto role = text(member(input, "role"));
        if (!role || !quarn_json::from_tag<EngineInputRoleV2>(*role))
            add(errors, at_key(e, "role"), "unknown input role");
        if (!bounded_string(member(input, "artifactId"), 1, 128))
            add(errors, at_key(e, "artifactId"), "expected a bounded identity");
        if (const Value* range = member(input, "range"))
            valid_range(*range, at_key(e, "range"), errors);
    });
}

void check_common(const Object& r, std::string_view path, ErrorList& errors) {
    const Value* v = member(r, "common");
    if (!v) return;
    const std::string p = at_key(path, "common");
    const Object* common = object(v);
    if (!common) {
        add(errors, p, "expected an object");
        return;
    }
    json::exact_keys(*common, kCommonKeys, p, errors);
    optional_string(*common, "negativePrompt", 1, 16384, p, errors);
    if (const Value* bpm = member(*common, "bpm"); bpm && !number_in(bpm, 1, 1000))
        add(errors, at_key(p, "bpm"), "expected 1 through 1000");
    optional_string(*common, "keyscale", 1, 128, p, errors);
    optional_string(*common, "timeSignature", 1, 64, p, errors);
}

void check_advanced(const Object& r, std::string_view path, ErrorList& errors) {
    const Value* v = member(r, "advanced");
    if (!v) return;
    const std::string p = at_key(path, "advanced");
    const Object* advanced = object(v);
    if (!advanced) {
        add(errors, p, "expected an object");
        return;
    }
    for (const auto& m : *advanced) {
        const std::string_view key(m.key().data(), m.key().size());
        if (key.empty() || key.size() > 64) {
            add(errors, p, "control ids must be bounded strings");
            continue;
        }
        const Value& value = m.value();
        const auto n = number(&value);
        const bool ok =
            value.is_bool() || (n && std::isfinite(*n)) || bounded_string(&value, 1, 128);
        if (!ok)
            add(errors, at_key(p, key), "expected a boolean, finite number, or bounded string");
    }
}

void check_adapters(const Object& r, std::string_view path, ErrorList& errors) {
    const Value* v = member(r, "adapters");
    if (!v) return;
    const std::string p = at_key(path, "adapters");
    const Array* adapters = list(v);
    if (!adapters || adapters->size() > 4) {
        add(errors, p, "expected at most 4 adapters");
        return;
    }
    each_object(*adapters, p, errors, [&](const Object& adapter, const std::string& e) {
        json::exact_keys(adapter, kAdapterKeys, e, errors);
        if (!bounded_string(member(adapter, "libraryId"), 1, 128))
            add(errors, at_key(e, "libraryId"), "expected a bounded identity");
        if (!number_in(member(adapter, "scale"), -100, 100))
            add(errors, at_key(e, "scale"), "expected -100 through 100");
    });
}

} // namespace

void valid_range(const Value& value, std::string_view path, ErrorList& errors) {
    const Object* range = object(&value);
    if (!range) {
        add(errors, path, "expected an object");
        return;
    }
    json::exact_keys(*range, kRangeKeys, path, errors);
    const auto start = number(member(*range, "startSec"));
    const auto end = number(member(*range, "endSec"));
    const auto within = [](std::optional<double> d) {
        return d && std::isfinite(*d) && std::fabs(*d) <= 3600;
    };
    if (!within(start) || !within(end) || !(*end > *start))
        add(errors, path, "expected finite startSec < endSec within +-3600");
}

json::Checked<EngineRecipeV2> parse_engine_recipe_v2(const Value& value) {
    return parse_engine_recipe_v2_at(value, "recipe");
}

json::Checked<EngineRecipeV2> parse_engine_recipe_v2_at(const Value& value, std::string_view path) {
    ErrorList errors;
    const Object* r = object(&value);
    if (!r) {
        add(errors, path, "expected an object");
        return std::unexpected(std::move(errors));
    }
    json::exact_keys(*r, kRecipeKeys, path, errors);

    if (const auto v = number(member(*r, "protocolVersion")); !v || *v != 2.0)
        add(errors, at_key(path, "protocolVersion"), "expected 2");
    const auto operation = text(member(*r, "operation"));
    if (!operation || !quarn_json::from_tag<EngineOperationIdV2>(*operation))
        add(errors, at_key(path, "operation"), "unknown operation id");
    if (!bounded_string(member(*r, "providerId"), 1, 128))
        add(errors, at_key(path, "providerId"), "expected a bounded string");
    if (!bounded_string(member(*r, "pluginVersion"), 1, 64))
        add(errors, at_key(path, "pluginVersion"), "expected a bounded string");
    if (!sha256_hex(member(*r, "descriptorHash")))
        add(errors, at_key(path, "descriptorHash"), "expected a sha256 hex digest");
    if (!bounded_string(member(*r, "profileId"), 1, 64))
        add(errors, at_key(path, "profileId"), "expected a bounded string");
    optional_string(*r, "prompt", 1, 16384, path, errors);
    optional_string(*r, "lyrics", 1, 32768, path, errors);

    check_inputs(*r, path, errors);

    if (const Value* d = member(*r, "targetDurationSec"); d && !number_in(d, 1, 3600))
        add(errors, at_key(path, "targetDurationSec"), "expected 1 through 3600");

    if (const Value* regions = member(*r, "regions")) {
        const std::string p = at_key(path, "regions");
        const Array* a = list(regions);
        if (!a || a->empty() || a->size() > 8) {
            add(errors, p, "expected 1 through 8 regions");
        } else {
            for (std::size_t i = 0; i < a->size(); ++i)
                valid_range((*a)[i], at_index(p, i), errors);
        }
    }

    check_common(*r, path, errors);
    check_advanced(*r, path, errors);
    check_adapters(*r, path, errors);

    if (const Value* seed = member(*r, "seed"); seed && !integer_in(seed, 0, 4294967295.0))
        add(errors, at_key(path, "seed"), "expected a uint32");

    // Measured on the document as given (its own member order), whatever was found above.
    if (!finite_numbers_only(value)) {
        add(errors, path, "recipe is not serializable");
    } else if (quarn_json::to_string(value).size() > kMaxRecipeBytes) {
        add(errors, path, "recipe exceeds 49152 bytes");
    }

    return v2::typed<EngineRecipeV2>(value, path, std::move(errors));
}

} // namespace quarn_engine_api::v2_jobs::recipe
