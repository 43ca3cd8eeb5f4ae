#pragma once
// The advanced controls that a second-generation engine declares for an operation: an on/off
// switch, a number or integer with its range, or a choice among texts. One control is one JSON
// object tagged by "kind". This reader checks the structure of one control only; how the values
// of a control relate, and whether identifiers are unique, is the descriptor validator's concern.
#include "quarn_contract/engine_v2/control_serde.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarn_contract::engine_v2::control {

using control_serde::KeyOrder;
using quarn_json::field;
using quarn_json::Finite;

// A number or integer control. The bounds and the default are finite, so the written control
// always reads back.
struct EngineNumericControlV2 {
    std::string id;
    std::string label;
    std::optional<std::string> help;
    Finite min;
    Finite max;
    Finite default_value;
    std::optional<double> step;
    KeyOrder key_order; // not a JSON key

    bool operator==(const EngineNumericControlV2&) const = default;

    static constexpr std::string_view json_name = "EngineNumericControlV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using C = EngineNumericControlV2;
        return quarn_json::Fields{field("id", &C::id),     field("label", &C::label),
                                  field("help", &C::help), field("min", &C::min),
                                  field("max", &C::max),   field("default", &C::default_value),
                                  field("step", &C::step)};
    }
};

struct EngineEnumControlV2 {
    std::string id;
    std::string label;
    std::optional<std::string> help;
    std::vector<std::string> values;
    std::string default_value;
    KeyOrder key_order;

    bool operator==(const EngineEnumControlV2&) const = default;

    static constexpr std::string_view json_name = "EngineEnumControlV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using C = EngineEnumControlV2;
        return quarn_json::Fields{field("id", &C::id), field("label", &C::label),
                                  field("help", &C::help), field("values", &C::values),
                                  field("default", &C::default_value)};
    }
};

struct EngineBooleanControlV2 {
    std::string id;
    std::string label;
    std::optional<std::string> help;
    bool default_value = false;
    KeyOrder key_order;

    bool operator==(const EngineBooleanControlV2&) const = default;

    static constexpr std::string_view json_name = "EngineBooleanControlV2";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Refuse;
    template <class = void> static constexpr auto json_fields() {
        using C = EngineBooleanControlV2;
        return quarn_json::Fields{field("id", &C::id), field("label", &C::label),
                                  field("help", &C::help), field("default", &C::default_value)};
    }
};

// The "kind" tag of an advanced control, in declaration order.
enum class ControlKind : std::uint8_t { Boolean, Number, Integer, Enum };

// Exactly one control of one kind; number and integer controls share a record.
class EngineAdvancedControlV2 {
public:
    static EngineAdvancedControlV2 boolean(EngineBooleanControlV2 c);
    static EngineAdvancedControlV2 number(EngineNumericControlV2 c);
    static EngineAdvancedControlV2 integer(EngineNumericControlV2 c);
    static EngineAdvancedControlV2 choice(EngineEnumControlV2 c);

    ControlKind kind() const { return static_cast<ControlKind>(held_.index()); }
    const std::string& id() const;
    const std::string& label() const;

    // The held record; nullptr when the control is of another kind.
    const EngineBooleanControlV2* as_boolean() const;
    const EngineNumericControlV2* as_numeric() const; // number or integer
    const EngineEnumControlV2* as_enum() const;

    bool operator==(const EngineAdvancedControlV2&) const = default;

private:
    using Held = std::variant<EngineBooleanControlV2, EngineNumericControlV2,
                              EngineNumericControlV2, EngineEnumControlV2>;
    explicit EngineAdvancedControlV2(Held held) : held_(std::move(held)) {}
    Held held_;
};

} // namespace quarn_contract::engine_v2::control

template <> struct quarn_json::EnumTags<quarn_contract::engine_v2::control::ControlKind> {
    static constexpr std::array<std::string_view, 4> tags{"boolean", "number", "integer", "enum"};
};

// Read from one JSON object: the keys are remembered in document order, "kind" chooses the
// record, and the other members are read strictly as that record (unknown keys refused). A value
// that is not an object is refused with the expectation "a map". Reading from text takes the
// object whole first, so a refusal from text is placed after the object.
// Written with the keys of KeyOrder::arrange over the kind's canonical list.
template <> struct quarn_json::Codec<quarn_contract::engine_v2::control::EngineAdvancedControlV2> {
    static Result<quarn_contract::engine_v2::control::EngineAdvancedControlV2> read(In& in);
    static Value write(const quarn_contract::engine_v2::control::EngineAdvancedControlV2& c);
};
