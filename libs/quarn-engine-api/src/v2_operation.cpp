// The structural check of one declared operation. Hand-written rather than a codec table: the
// rules collect every problem in a fixed order instead of stopping at the first, and several of
// them relate members to each other.
#include "quarn_engine_api/v2.hpp"

#include "rules.hpp"

#include <array>

namespace quarn_engine_api::v2 {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 12> kOperationKeys{
    "id",         "inputs",   "prompt",         "lyrics",
    "duration",   "outputs",  "commonControls", "advancedControls",
    "profileIds", "adapters", "seed",           "cancellation"};
constexpr std::array<std::string_view, 5> kInputKeys{"role", "required", "formats",
                                                     "maxDurationSec", "maxRanges"};
constexpr std::array<std::string_view, 2> kPromptKeys{"required", "maxBytes"};
constexpr std::array<std::string_view, 2> kLyricsKeys{"dialect", "maxBytes"};
constexpr std::array<std::string_view, 2> kDurationKeys{"minSec", "maxSec"};
constexpr std::array<std::string_view, 2> kOutputKeys{"role", "maxCount"};
constexpr std::array<std::string_view, 2> kAdapterKeys{"families", "maxActive"};
constexpr std::array<std::string_view, 5> kBooleanControlKeys{"id", "label", "help", "kind",
                                                              "default"};
constexpr std::array<std::string_view, 6> kEnumControlKeys{"id",   "label",  "help",
                                                           "kind", "values", "default"};
constexpr std::array<std::string_view, 8> kNumericControlKeys{"id",  "label", "help",    "kind",
                                                              "min", "max",   "default", "step"};
constexpr std::array<std::string_view, 4> kControlKinds{"boolean", "integer", "enum", "number"};
constexpr std::array<std::string_view, 3> kFormats{"wav", "mp3", "flac"};

template <class E> bool is_tag(const Value* v) {
    const auto t = text(v);
    return t && quarn_json::from_tag<E>(*t).has_value();
}

// Checks an object's keys and, when every one is required, that each is present.
void keys(const Object& o, std::span<const std::string_view> names, std::string_view path,
          ErrorList& errors) {
    json::exact_keys(o, names, path, errors);
    json::require_keys(o, names, path, errors);
}

void check_inputs(const Object& op, std::string_view path, ErrorList& errors) {
    const std::string inputs_path = at_key(path, "inputs");
    const Array* inputs = list(member(op, "inputs"));
    if (!inputs || inputs->size() > 4) {
        add(errors, inputs_path, "expected at most 4 inputs");
        return;
    }
    each_object(*inputs, inputs_path, errors, [&](const Object& input, const std::string& e) {
        keys(input, kInputKeys, e, errors);
        if (!is_tag<EngineInputRoleV2>(member(input, "role")))
            add(errors, at_key(e, "role"), "unknown input role");
        if (!boolean(member(input, "required")))
            add(errors, at_key(e, "required"), "expected a boolean");
        if (!closed_set(member(input, "formats"), kFormats, 1, 3))
            add(errors, at_key(e, "formats"), "expected unique formats from the closed set");
        if (!number_in(member(input, "maxDurationSec"), 1, 3600))
            add(errors, at_key(e, "maxDurationSec"), "expected 1 through 3600");
        if (!integer_in(member(input, "maxRanges"), 0, 8))
            add(errors, at_key(e, "maxRanges"), "expected an integer 0 through 8");
    });
    json::unique_ids(member_keys(*inputs, "role"), inputs_path, errors);
}

// A claim object that may be missing or null. Gives the object to check further, or nullptr.
const Object* claim(const Object& op, std::string_view key, std::string_view path,
                    ErrorList& errors) {
    const Value* v = member(op, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
        add(errors, at_key(path, key), "expected null or an object");
        return nullptr;
    }
    return &v->get_object();
}

void check_outputs(const Object& op, std::string_view path, ErrorList& errors) {
    const std::string outputs_path = at_key(path, "outputs");
    const Array* outputs = list(member(op, "outputs"));
    if (!outputs || outputs->empty() || outputs->size() > 8) {
        add(errors, outputs_path, "expected 1 through 8 outputs");
        return;
    }
    each_object(*outputs, outputs_path, errors, [&](const Object& output, const std::string& e) {
        keys(output, kOutputKeys, e, errors);
        if (!is_tag<EngineOutputRoleV2>(member(output, "role")))
            add(errors, at_key(e, "role"), "unknown output role");
        if (!integer_in(member(output, "maxCount"), 1, 9))
            add(errors, at_key(e, "maxCount"), "expected an integer 1 through 9");
    });
    json::unique_ids(member_keys(*outputs, "role"), outputs_path, errors);
}

void check_numeric_control(const Object& c, std::string_view e, bool integer, ErrorList& errors) {
    json::exact_keys(c, kNumericControlKeys, e, errors);
    const auto min = number(member(c, "min"));
    const auto max = number(member(c, "max"));
    const auto bounded = [](std::optional<double> d) {
        return d && std::isfinite(*d) && std::fabs(*d) <= 1000000;
    };
    if (!bounded(min) || !bounded(max) || !(*min < *max)) {
        add(errors, e, "expected finite min < max within +-1000000");
        return;
    }
    if (!number_in(member(c, "default"), *min, *max))
        add(errors, at_key(e, "default"), "expected a value between min and max");
    if (const Value* step = member(c, "step"); step && !number_in(step, 0.000001, *max - *min))
        add(errors, at_key(e, "step"), "expected a positive step no larger than the range");
    if (!integer) return;
    for (std::string_view key : {"min", "max", "default", "step"}) {
        const Value* v = member(c, key);
        if (!v) continue;
        const auto d = number(v);
        if (!d || !whole(*d)) add(errors, at_key(e, key), "expected an integer");
    }
}

void check_enum_control(const Object& c, std::string_view e, ErrorList& errors) {
    json::exact_keys(c, kEnumControlKeys, e, errors);
    const Array* values = list(member(c, "values"));
    bool values_ok = values && !values->empty() && values->size() <= 16;
    if (values_ok) {
        for (const Value& v : *values)
            if (!valid_id(&v, 128)) values_ok = false;
    }
    if (values_ok) values_ok = !json::has_duplicates({values->data(), values->size()});
    if (!values_ok) {
        add(errors, at_key(e, "values"), "expected 1 through 16 unique values");
        return;
    }
    const Value* def = member(c, "default");
    bool declared = false;
    if (def) {
        for (const Value& v : *values)
            if (v == *def) declared = true;
    }
    if (!declared) add(errors, at_key(e, "default"), "expected one of the declared values");
}

void check_advanced_controls(const Object& op, std::string_view path, ErrorList& errors) {
    const std::string controls_path = at_key(path, "advancedControls");
    const Array* controls = list(member(op, "advancedControls"));
    if (!controls || controls->size() > 32) {
        add(errors, controls_path, "expected at most 32 controls");
        return;
    }
    each_object(*controls, controls_path, errors, [&](const Object& c, const std::string& e) {
        const auto kind = text(member(c, "kind"));
        if (!kind ||
            std::find(kControlKinds.begin(), kControlKinds.end(), *kind) == kControlKinds.end()) {
            add(errors, at_key(e, "kind"), "unknown control kind");
            return;
        }
        if (!valid_id(member(c, "id"), 64))
            add(errors, at_key(e, "id"), "expected a bounded identifier");
        if (!plain_text(member(c, "label"), 128))
            add(errors, at_key(e, "label"), "expected bounded plain text");
        if (const Value* help = member(c, "help"); help && !plain_text(help, 512))
            add(errors, at_key(e, "help"), "expected bounded plain text");
        if (*kind == "boolean") {
            json::exact_keys(c, kBooleanControlKeys, e, errors);
            if (!boolean(member(c, "default")))
                add(errors, at_key(e, "default"), "expected a boolean");
        } else if (*kind == "enum") {
            check_enum_control(c, e, errors);
        } else {
            check_numeric_control(c, e, *kind == "integer", errors);
        }
    });
    json::unique_ids(member_keys(*controls, "id"), controls_path, errors);
}

void check_profile_ids(const Object& op, std::string_view path,
                       std::span<const std::string> declared, ErrorList& errors) {
    const std::string ids_path = at_key(path, "profileIds");
    const Array* ids = list(member(op, "profileIds"));
    bool ok = ids && !ids->empty() && ids->size() <= 32;
    if (ok) {
        for (const Value& v : *ids)
            if (!v.is_string()) ok = false;
    }
    if (!ok) {
        add(errors, ids_path, "expected 1 through 32 profile ids");
        return;
    }
    std::vector<std::string> texts;
    for (const Value& v : *ids)
        texts.emplace_back(*text(&v));
    json::unique_ids(texts, ids_path, errors);
    for (const std::string& t : texts) {
        if (std::find(declared.begin(), declared.end(), t) == declared.end())
            add(errors, ids_path, t + " is not a declared profile");
    }
}

void check_adapters(const Object& op, std::string_view path, ErrorList& errors) {
    const Object* a = claim(op, "adapters", path, errors);
    if (!a) return;
    const std::string p = at_key(path, "adapters");
    keys(*a, kAdapterKeys, p, errors);
    const Array* families = list(member(*a, "families"));
    bool ok = families && !families->empty() && families->size() <= 8;
    if (ok) {
        for (const Value& f : *families)
            if (!valid_id(&f, 64)) ok = false;
    }
    if (ok) ok = !json::has_duplicates({families->data(), families->size()});
    if (!ok) add(errors, at_key(p, "families"), "expected 1 through 8 unique family ids");
    if (!integer_in(member(*a, "maxActive"), 1, 4))
        add(errors, at_key(p, "maxActive"), "expected an integer 1 through 4");
}

} // namespace

void validate_operation(const Value& operation, std::string_view path,
                        std::span<const std::string> declared_profile_ids, ErrorList& errors) {
    const Object* op = object(&operation);
    if (!op) {
        add(errors, path, "expected an object");
        return;
    }
    keys(*op, kOperationKeys, path, errors);

    if (!is_tag<EngineOperationIdV2>(member(*op, "id")))
        add(errors, at_key(path, "id"), "unknown operation id");

    check_inputs(*op, path, errors);

    if (const Object* prompt = claim(*op, "prompt", path, errors)) {
        const std::string p = at_key(path, "prompt");
        keys(*prompt, kPromptKeys, p, errors);
        if (!boolean(member(*prompt, "required")))
            add(errors, at_key(p, "required"), "expected a boolean");
        if (!integer_in(member(*prompt, "maxBytes"), 1, 16384))
            add(errors, at_key(p, "maxBytes"), "expected 1 through 16384");
    }

    if (const Object* lyrics = claim(*op, "lyrics", path, errors)) {
        const std::string p = at_key(path, "lyrics");
        keys(*lyrics, kLyricsKeys, p, errors);
        if (!is_tag<EngineLyricsDialectV2>(member(*lyrics, "dialect")))
            add(errors, at_key(p, "dialect"), "unknown lyrics dialect");
        if (!integer_in(member(*lyrics, "maxBytes"), 1, 32768))
            add(errors, at_key(p, "maxBytes"), "expected 1 through 32768");
    }

    if (const Object* duration = claim(*op, "duration", path, errors)) {
        const std::string p = at_key(path, "duration");
        keys(*duration, kDurationKeys, p, errors);
        const Value* min = member(*duration, "minSec");
        const Value* max = member(*duration, "maxSec");
        if (!number_in(min, 1, 3600) || !number_in(max, 1, 3600) || *number(max) < *number(min))
            add(errors, p, "expected 1 <= minSec <= maxSec <= 3600");
    }

    check_outputs(*op, path, errors);

    if (!closed_set(member(*op, "commonControls"),
                    quarn_json::EnumTags<EngineCommonControlV2>::tags, 0, 4))
        add(errors, at_key(path, "commonControls"), "expected unique controls from the closed set");

    check_advanced_controls(*op, path, errors);
    check_profile_ids(*op, path, declared_profile_ids, errors);
    check_adapters(*op, path, errors);

    if (!is_tag<EngineSeedModeV2>(member(*op, "seed")))
        add(errors, at_key(path, "seed"), "unknown seed mode");
    if (!boolean(member(*op, "cancellation")))
        add(errors, at_key(path, "cancellation"), "expected a boolean");
}

} // namespace quarn_engine_api::v2
