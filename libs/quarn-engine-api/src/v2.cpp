// The descriptor reader: its structural steps, in their fixed order, then the typed pass.
#include "quarn_engine_api/v2.hpp"

#include "rules.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_json/ascii.hpp"

#include <array>

namespace quarn_json {

Result<quarn_engine_api::v2::ProtocolVersionV2>
Codec<quarn_engine_api::v2::ProtocolVersionV2>::read(In& in) {
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Number) return std::unexpected(wrong_type(in, *k, "f64"));
    auto s = in.scalar();
    if (!s) return std::unexpected(s.error());
    if (s->as_double() != 2.0) return std::unexpected(in.error("expected protocolVersion 2"));
    return quarn_engine_api::v2::ProtocolVersionV2{};
}

} // namespace quarn_json

namespace quarn_engine_api::v2 {

using namespace detail;

namespace {

constexpr std::array<std::string_view, 6> kDescriptorKeys{
    "protocolVersion", "engineFamily", "models", "profiles", "phases", "operations"};
constexpr std::array<std::string_view, 2> kModelKeys{"id", "revision"};
constexpr std::array<std::string_view, 3> kProfileKeys{"id", "label", "modelId"};

using quarn_json::ascii::is_alnum;

// A list of 1..max entries. Gives the list whatever its length (a list of the wrong length still
// supplies identifiers), and whether its length is right.
struct Sized {
    const Array* items = nullptr;
    bool length_ok = false;
};

Sized sized(const Value* v, std::size_t max) {
    const Array* a = list(v);
    return {a, a && !a->empty() && a->size() <= max};
}

std::vector<std::string> check_models(const Object& d, std::string_view root, ErrorList& errors) {
    const std::string path = at_key(root, "models");
    const Sized models = sized(member(d, "models"), 64);
    if (!models.length_ok) add(errors, path, "expected 1 through 64 models");
    if (!models.items) return {};
    if (models.length_ok) {
        each_object(*models.items, path, errors, [&](const Object& m, const std::string& e) {
            json::exact_keys(m, kModelKeys, e, errors);
            json::require_keys(m, kModelKeys, e, errors);
            if (!valid_id(member(m, "id"), 128))
                add(errors, at_key(e, "id"), "expected a bounded identifier");
            if (!valid_id(member(m, "revision"), 128))
                add(errors, at_key(e, "revision"), "expected a bounded identifier");
        });
    }
    std::vector<std::string> ids = member_keys(*models.items, "id");
    if (models.length_ok) json::unique_ids(ids, path, errors);
    return ids;
}

std::vector<std::string> check_profiles(const Object& d, std::string_view root,
                                        const std::vector<std::string>& model_ids,
                                        ErrorList& errors) {
    const std::string path = at_key(root, "profiles");
    const Sized profiles = sized(member(d, "profiles"), 32);
    if (!profiles.length_ok) add(errors, path, "expected 1 through 32 profiles");
    if (!profiles.items) return {};
    if (profiles.length_ok) {
        each_object(*profiles.items, path, errors, [&](const Object& p, const std::string& e) {
            json::exact_keys(p, kProfileKeys, e, errors);
            json::require_keys(p, kProfileKeys, e, errors);
            if (!valid_id(member(p, "id"), 64))
                add(errors, at_key(e, "id"), "expected a bounded identifier");
            if (!plain_text(member(p, "label"), 128))
                add(errors, at_key(e, "label"), "expected bounded plain text");
            const std::string model = quarn_contract::jsstr::scalar_key(member(p, "modelId"));
            if (std::find(model_ids.begin(), model_ids.end(), model) == model_ids.end())
                add(errors, at_key(e, "modelId"), "not a declared model");
        });
    }
    std::vector<std::string> ids = member_keys(*profiles.items, "id");
    if (profiles.length_ok) json::unique_ids(ids, path, errors);
    return ids;
}

void check_phases(const Object& d, std::string_view root, ErrorList& errors) {
    const std::string path = at_key(root, "phases");
    const Sized phases = sized(member(d, "phases"), 16);
    bool ok = phases.length_ok;
    if (ok) {
        for (const Value& p : *phases.items)
            if (!valid_id(&p, 64)) ok = false;
    }
    if (!ok) {
        add(errors, path, "expected 1 through 16 phase ids");
        return;
    }
    std::vector<std::string> ids;
    for (const Value& p : *phases.items)
        ids.emplace_back(*text(&p));
    json::unique_ids(ids, path, errors);
}

void check_operations(const Object& d, std::string_view root,
                      const std::vector<std::string>& profile_ids, ErrorList& errors) {
    const std::string path = at_key(root, "operations");
    const Sized operations = sized(member(d, "operations"), 16);
    if (!operations.length_ok) {
        add(errors, path, "expected 1 through 16 operations");
        return;
    }
    for (std::size_t i = 0; i < operations.items->size(); ++i)
        validate_operation((*operations.items)[i], at_index(path, i), profile_ids, errors);
    json::unique_ids(member_keys(*operations.items, "id"), path, errors);
}

} // namespace

bool valid_id(const Value* value, std::size_t max) {
    const auto t = text(value);
    if (!t || t->empty() || t->size() > max) return false;
    if (!is_alnum(t->front())) return false;
    for (char c : t->substr(1))
        if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

Checked<EngineDescriptorV2> parse_engine_descriptor_v2(const Value& value) {
    return parse_engine_descriptor_v2_at(value, "descriptor");
}

Checked<EngineDescriptorV2> parse_engine_descriptor_v2_at(const Value& value,
                                                          std::string_view root) {
    ErrorList errors;
    const Object* d = object(&value);
    if (!d) {
        add(errors, root, "expected an object");
        return std::unexpected(std::move(errors));
    }
    json::exact_keys(*d, kDescriptorKeys, root, errors);
    json::require_keys(*d, kDescriptorKeys, root, errors);

    if (const auto v = number(member(*d, "protocolVersion")); !v || *v != 2.0)
        add(errors, at_key(root, "protocolVersion"), "expected 2");
    if (!valid_id(member(*d, "engineFamily"), 64))
        add(errors, at_key(root, "engineFamily"), "expected a bounded identifier");

    const std::vector<std::string> model_ids = check_models(*d, root, errors);
    const std::vector<std::string> profile_ids = check_profiles(*d, root, model_ids, errors);
    check_phases(*d, root, errors);
    check_operations(*d, root, profile_ids, errors);

    return typed<EngineDescriptorV2>(value, root, std::move(errors));
}

const EngineOperationV2* EngineDescriptorV2::operation(EngineOperationIdV2 id) const {
    for (const auto& op : operations)
        if (op.id == id) return &op;
    return nullptr;
}

bool EngineDescriptorV2::loop_mode() const {
    return operation(EngineOperationIdV2::AudioLoop) != nullptr;
}

const EngineOperationInputV2* EngineOperationV2::input(EngineInputRoleV2 role) const {
    for (const auto& in : inputs)
        if (in.role == role) return &in;
    return nullptr;
}

const EngineOperationOutputV2* EngineOperationV2::output(EngineOutputRoleV2 role) const {
    for (const auto& out : outputs)
        if (out.role == role) return &out;
    return nullptr;
}

const EngineAdvancedControlV2*
EngineOperationV2::advanced_control(std::string_view control_id) const {
    for (const auto& c : advanced_controls)
        if (c.id() == control_id) return &c;
    return nullptr;
}

} // namespace quarn_engine_api::v2
