#pragma once
// What happens at each boundary between two sections: a drop, a breakdown or a shift, with its
// magnitude against the spread of section energies and, for drops, the lead-in.
#include "quarn_analysis/describe.hpp"

#include "quarn_analysis/schema_records.hpp"
#include "quarn_json/codec.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_analysis::transitions {

enum class TransitionKind : std::uint8_t { Drop, Breakdown, Shift };

struct Transition {
    quarn_json::Finite t;
    TransitionKind type = TransitionKind::Shift;
    quarn_json::Finite magnitude;
    std::uint32_t bar = 0;
    std::optional<quarn_json::Finite> lead_in;

    bool operator==(const Transition&) const = default;
    static constexpr std::string_view json_name = "Transition";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using T = Transition;
        return quarn_json::Fields{field<schema::NumberCodec>("t", &T::t), field("type", &T::type),
                                  field<schema::NumberCodec>("magnitude", &T::magnitude),
                                  field("bar", &T::bar),
                                  field<schema::NumberCodec>("leadIn", &T::lead_in)};
    }
};

std::vector<Transition> find_transitions(std::span<const describe::SegmentRecord> sections,
                                         std::span<const double> envelope, double rate);

} // namespace quarn_analysis::transitions

template <> struct quarn_json::EnumTags<quarn_analysis::transitions::TransitionKind> {
    static constexpr std::array<std::string_view, 3> tags{"drop", "breakdown", "shift"};
};
