#pragma once
// Segment records: the document's described sections, their tempo, and the description step that
// turns a span into a record (energy, brightness and percussive share over the span's frames).
#include "quarn_analysis/schema_records.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarn_analysis::snap {
struct SegmentSpan;
}

namespace quarn_analysis::describe {

using schema::Finite;
using schema::NumberCodec;

struct SegmentTempo {
    Finite bpm;
    Finite confidence;

    bool operator==(const SegmentTempo&) const = default;
    static constexpr std::string_view json_name = "SegmentTempo";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{field<NumberCodec>("bpm", &SegmentTempo::bpm),
                                  field<NumberCodec>("confidence", &SegmentTempo::confidence)};
    }
};

struct SegmentRecord {
    Finite start;
    Finite end;
    std::uint32_t bar = 0;
    std::uint32_t bars = 0;
    std::string label;
    Finite confidence;
    std::uint32_t cluster = 0;
    Finite energy;
    Finite brightness;
    Finite percussive_ratio;
    std::optional<schema::KeyEstimate> key;
    std::optional<SegmentTempo> tempo;

    bool operator==(const SegmentRecord&) const = default;
    static constexpr std::string_view json_name = "SegmentRecord";
    // The array form needs all twelve places (null for an absent key or tempo).
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using S = SegmentRecord;
        return quarn_json::Fields{field<NumberCodec>("start", &S::start),
                                  field<NumberCodec>("end", &S::end),
                                  field("bar", &S::bar),
                                  field("bars", &S::bars),
                                  field("label", &S::label),
                                  field<NumberCodec>("confidence", &S::confidence),
                                  field("cluster", &S::cluster),
                                  field<NumberCodec>("energy", &S::energy),
                                  field<NumberCodec>("brightness", &S::brightness),
                                  field<NumberCodec>("percussiveRatio", &S::percussive_ratio),
                                  field("key", &S::key).null_when_absent(),
                                  field("tempo", &S::tempo).null_when_absent()};
    }
};

// Linear interpolation between the two closest ranks (q in percent); NaN for no values.
double percentile(std::span<const double> values, double q);

// The envelopes a span is described from, all of one length at `rate` frames per second, and the
// 99th percentiles of RMS and centroid (0 counts as 1).
struct DescribeInput {
    double rate = 25.0;
    std::span<const double> rms;
    std::span<const double> centroid;
    std::span<const double> percussive;
    double rms_ref = 1.0;
    double centroid_ref = 1.0;
};

// The record of one span: start and end to 3 decimals, bar and bars (0 when absent), empty label,
// confidence 0, the three descriptors; no key and no tempo.
SegmentRecord describe_span(const snap::SegmentSpan& span, const DescribeInput& in);

} // namespace quarn_analysis::describe

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_analysis::describe::SegmentTempo);
QUARN_JSON_EXTERN_RECORD(quarn_analysis::describe::SegmentRecord);
