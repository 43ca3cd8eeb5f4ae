#pragma once
// The analysis document: what one piece of audio is (source, duration), when and by what it was
// analysed, its tempo and key, and the loudness, envelope, peak, onset, silence, segment and
// transition blocks. Written as one compact JSON object in a fixed member order; read back
// strictly (unknown keys skipped, repeated keys refused, the nine leading members required).
#include "quarn_analysis/describe.hpp"
#include "quarn_analysis/schema_records.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_analysis::schema {

using quarn_json::Object;
using quarn_json::Value;

struct AnalysisV1 {
    std::string id;
    std::uint32_t schema = 2;
    std::string source;
    Finite duration;
    std::uint32_t sample_rate = 44100;
    std::string analyzed_at;
    Object tool;
    Tempo tempo;
    KeyEstimate key;
    // The opaque blocks are kept, written and read as the JSON values they are.
    std::optional<Value> loudness;
    std::optional<Value> envelopes;
    std::optional<Value> peaks;
    std::optional<Value> onsets;
    std::optional<Value> silence;
    std::optional<std::vector<describe::SegmentRecord>> segments;
    std::optional<Value> transitions;

    bool operator==(const AnalysisV1&) const = default;
    static constexpr std::string_view json_name = "AnalysisV1";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        using A = AnalysisV1;
        return quarn_json::Fields{field("id", &A::id),
                                  field("schema", &A::schema),
                                  field("source", &A::source),
                                  field<NumberCodec>("duration", &A::duration),
                                  field("sampleRate", &A::sample_rate),
                                  field("analyzedAt", &A::analyzed_at),
                                  field("tool", &A::tool),
                                  field("tempo", &A::tempo),
                                  field("key", &A::key),
                                  field("loudness", &A::loudness),
                                  field("envelopes", &A::envelopes),
                                  field("peaks", &A::peaks),
                                  field("onsets", &A::onsets),
                                  field("silence", &A::silence),
                                  field("segments", &A::segments),
                                  field("transitions", &A::transitions)};
    }
};

// {"quarn-analysis": "0.0.1"}
Object tool_stamp();

// Appends the document as compact JSON text.
void append_json(std::string& out, const AnalysisV1& doc);
std::string to_json(const AnalysisV1& doc);
// The same members, order and values as an insertion-ordered JSON object.
Value to_value(const AnalysisV1& doc);

// From JSON text (errors carry " at line L column C") or from an already parsed value.
quarn_json::Result<AnalysisV1> from_json(std::string_view text);
quarn_json::Result<AnalysisV1> from_value(const Value& v);

// A segment's key: null gives none, anything else is read as a key record.
quarn_json::Result<std::optional<KeyEstimate>> read_optional_key(quarn_json::In& in);

} // namespace quarn_analysis::schema

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_analysis::schema::AnalysisV1);
