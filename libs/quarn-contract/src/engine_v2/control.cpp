#include "quarn_contract/engine_v2/control.hpp"

#include <algorithm>
#include <array>

namespace quarn_contract::engine_v2 {

namespace control_serde {

std::vector<std::string_view> KeyOrder::arrange(std::span<const std::string_view> canonical) const {
    std::vector<std::string_view> out;
    out.reserve(canonical.size());
    const auto listed = [&](std::string_view k) {
        return std::find(out.begin(), out.end(), k) != out.end();
    };
    for (const std::string& k : keys) {
        // point into the canonical list, which outlives this order
        const auto it = std::find(canonical.begin(), canonical.end(), k);
        if (it != canonical.end() && !listed(*it)) out.push_back(*it);
    }
    for (std::string_view k : canonical) {
        if (!listed(k)) out.push_back(k);
    }
    return out;
}

} // namespace control_serde

namespace control {

namespace {

constexpr std::array<std::string_view, 5> kBooleanKeys{"id", "label", "help", "kind", "default"};
constexpr std::array<std::string_view, 8> kNumericKeys{"id",  "label", "help",    "kind",
                                                       "min", "max",   "default", "step"};
constexpr std::array<std::string_view, 6> kEnumKeys{"id",   "label",  "help",
                                                    "kind", "values", "default"};
constexpr std::array<std::string_view, 9> kAllKeys{"id",  "label",   "help", "kind",  "min",
                                                   "max", "default", "step", "values"};

} // namespace

EngineAdvancedControlV2 EngineAdvancedControlV2::boolean(EngineBooleanControlV2 c) {
    return EngineAdvancedControlV2(Held(std::in_place_index<0>, std::move(c)));
}
EngineAdvancedControlV2 EngineAdvancedControlV2::number(EngineNumericControlV2 c) {
    return EngineAdvancedControlV2(Held(std::in_place_index<1>, std::move(c)));
}
EngineAdvancedControlV2 EngineAdvancedControlV2::integer(EngineNumericControlV2 c) {
    return EngineAdvancedControlV2(Held(std::in_place_index<2>, std::move(c)));
}
EngineAdvancedControlV2 EngineAdvancedControlV2::choice(EngineEnumControlV2 c) {
    return EngineAdvancedControlV2(Held(std::in_place_index<3>, std::move(c)));
}

const EngineBooleanControlV2* EngineAdvancedControlV2::as_boolean() const {
    return std::get_if<0>(&held_);
}
const EngineNumericControlV2* EngineAdvancedControlV2::as_numeric() const {
    if (auto* n = std::get_if<1>(&held_)) return n;
    return std::get_if<2>(&held_);
}
const EngineEnumControlV2* EngineAdvancedControlV2::as_enum() const {
    return std::get_if<3>(&held_);
}

const std::string& EngineAdvancedControlV2::id() const {
    return std::visit([](const auto& c) -> const std::string& { return c.id; }, held_);
}
const std::string& EngineAdvancedControlV2::label() const {
    return std::visit([](const auto& c) -> const std::string& { return c.label; }, held_);
}

} // namespace control

} // namespace quarn_contract::engine_v2

namespace quarn_json {

using quarn_contract::engine_v2::control::ControlKind;
using quarn_contract::engine_v2::control::EngineAdvancedControlV2;
using quarn_contract::engine_v2::control::KeyOrder;

namespace {

template <class C> Result<C> read_kind(const Object& members, KeyOrder order) {
    auto c = from_value<C>(Value(members));
    if (!c) return c;
    c->key_order = std::move(order);
    return c;
}

} // namespace

Result<EngineAdvancedControlV2> Codec<EngineAdvancedControlV2>::read(In& in) {
    using namespace quarn_contract::engine_v2::control;
    auto k = in.peek();
    if (!k) return std::unexpected(k.error());
    if (*k != Kind::Object) return std::unexpected(wrong_type(in, *k, "a map"));
    // The kind may stand after the members it governs, so the object is taken whole first.
    auto whole = in.take(in.from_text() ? DuplicateKeys::Refuse : DuplicateKeys::LastWins);
    if (!whole) return std::unexpected(whole.error());
    Object& members = whole->as_object();
    const auto fail = [&](const Error& e) { return std::unexpected(in.error(e.message)); };

    KeyOrder order;
    for (const auto& kv : members) {
        const std::string_view key(kv.key().data(), kv.key().size());
        if (std::find(kAllKeys.begin(), kAllKeys.end(), key) != kAllKeys.end())
            order.keys.emplace_back(key);
    }
    const Value* tag = members.if_contains("kind");
    if (!tag) return fail(Error{"missing field `kind`"});
    ValueIn tag_in(*tag);
    auto kind = read_enum_index(tag_in, EnumTags<ControlKind>::tags);
    if (!kind) return fail(kind.error());
    members.stable_erase("kind");

    switch (static_cast<ControlKind>(*kind)) {
    case ControlKind::Boolean: {
        auto c = read_kind<EngineBooleanControlV2>(members, std::move(order));
        if (!c) return fail(c.error());
        return EngineAdvancedControlV2::boolean(std::move(*c));
    }
    case ControlKind::Number:
    case ControlKind::Integer: {
        auto c = read_kind<EngineNumericControlV2>(members, std::move(order));
        if (!c) return fail(c.error());
        return static_cast<ControlKind>(*kind) == ControlKind::Number
                   ? EngineAdvancedControlV2::number(std::move(*c))
                   : EngineAdvancedControlV2::integer(std::move(*c));
    }
    case ControlKind::Enum: {
        auto c = read_kind<EngineEnumControlV2>(members, std::move(order));
        if (!c) return fail(c.error());
        return EngineAdvancedControlV2::choice(std::move(*c));
    }
    }
    return fail(Error{"invalid control kind"});
}

namespace {

template <class C>
Value write_arranged(const C& c, ControlKind kind, std::span<const std::string_view> canonical) {
    const Value fields = Codec<C>::write(c);
    const Object& named = fields.get_object();
    Object out;
    out.reserve(named.size() + 1);
    for (std::string_view key : c.key_order.arrange(canonical)) {
        if (key == "kind") {
            out.emplace("kind", Codec<ControlKind>::write(kind));
        } else if (const Value* v = named.if_contains(key)) {
            out.emplace(key, *v);
        }
    }
    return Value(std::move(out));
}

} // namespace

Value Codec<EngineAdvancedControlV2>::write(const EngineAdvancedControlV2& c) {
    using namespace quarn_contract::engine_v2::control;
    if (const auto* b = c.as_boolean()) return write_arranged(*b, c.kind(), kBooleanKeys);
    if (const auto* n = c.as_numeric()) return write_arranged(*n, c.kind(), kNumericKeys);
    return write_arranged(*c.as_enum(), c.kind(), kEnumKeys);
}

} // namespace quarn_json
