#pragma once
// A track's structure as the song tools show it: sections with their clusters, transitions,
// downbeats, tempo and key. The readers take the segment list, transition list and key straight
// out of the analysis document, so they skip keys they do not name. Times are seconds.
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::sections {

enum class SectionTransitionKind : std::uint8_t { Drop, Breakdown, Shift };

} // namespace quarn_contract::sections

template <> struct quarn_json::EnumTags<quarn_contract::sections::SectionTransitionKind> {
    static constexpr std::array<std::string_view, 3> tags{"drop", "breakdown", "shift"};
};

namespace quarn_contract::sections {

using quarn_json::field;
using quarn_json::Finite;

struct SectionSegment {
    Finite start;
    Finite end;
    std::uint32_t bars = 0;
    std::uint32_t cluster = 0;

    bool operator==(const SectionSegment&) const = default;
    static constexpr std::string_view json_name = "SectionSegment";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("start", &SectionSegment::start), field("end", &SectionSegment::end),
            field("bars", &SectionSegment::bars), field("cluster", &SectionSegment::cluster)};
    }
};

struct SectionTransition {
    Finite t;
    SectionTransitionKind type = SectionTransitionKind::Drop;
    Finite magnitude;
    std::optional<Finite> lead_in;

    bool operator==(const SectionTransition&) const = default;
    static constexpr std::string_view json_name = "SectionTransition";
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("t", &SectionTransition::t),
                                  field("type", &SectionTransition::type),
                                  field("magnitude", &SectionTransition::magnitude),
                                  field("leadIn", &SectionTransition::lead_in)};
    }
};

struct SectionKey {
    std::string key;
    std::string scale;
    std::string camelot;

    bool operator==(const SectionKey&) const = default;
    static constexpr std::string_view json_name = "SectionKey";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("key", &SectionKey::key),
                                  field("scale", &SectionKey::scale),
                                  field("camelot", &SectionKey::camelot)};
    }
};

// Written only.
struct SectionsView {
    double duration = 0;
    std::vector<SectionSegment> segments;
    std::vector<SectionTransition> transitions;
    std::vector<double> downbeats;
    std::optional<double> bpm;
    std::optional<SectionKey> key;

    bool operator==(const SectionsView&) const = default;
    static constexpr std::string_view json_name = "SectionsView";
    template <class = void> static constexpr auto json_fields() {
        using V = SectionsView;
        return quarn_json::Fields{field("duration", &V::duration),
                                  field("segments", &V::segments),
                                  field("transitions", &V::transitions),
                                  field("downbeats", &V::downbeats),
                                  field("bpm", &V::bpm),
                                  field("key", &V::key)};
    }
};

} // namespace quarn_contract::sections

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::sections::SectionSegment);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sections::SectionTransition);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sections::SectionKey);
QUARN_JSON_EXTERN_RECORD(quarn_contract::sections::SectionsView);
