#pragma once
// One track of the library document "library.json": 23 named members and a catch-all list that
// keeps members this program does not know, in their order, through every save. Handed out as
// copies (a copy shares nothing with the stored record).
#include "quarn_library/json.hpp"
#include "quarn_library/lineage.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quarn_library::store {

using quarn_json::field;
using quarn_json::Finite;

// Optional members are absent when missing or null and are never written as null. Required
// numbers are Finite: a record that was built always reads back.
struct TrackRecord {
    std::string id;
    Finite created_at; // milliseconds since the Unix epoch
    Finite updated_at;
    std::string name;
    std::string prompt;
    std::optional<std::string> lyrics;
    std::optional<double> requested_duration_sec;
    std::optional<double> duration_sec;
    std::optional<json::Json> audio; // the audio's WAV facts, free-form
    std::string file_path;
    std::string format;
    std::optional<std::string> preset;
    std::optional<std::string> engine_plugin_id;
    std::optional<std::string> engine_plugin_version;
    std::optional<std::string> generation_job_id;
    std::optional<double> seed;
    std::optional<json::Json> config; // the generation settings, free-form
    Finite rating;
    std::vector<std::string> tags;
    std::optional<std::string> cover_path;
    std::optional<std::string> folder_id;
    std::optional<lineage::TrackLineage> lineage;
    std::optional<double> trashed_at;
    json::JsonMap extra; // every other member, in document order

    bool trashed() const noexcept { return trashed_at.has_value(); }
    // Member by member; a NaN makes records unequal.
    friend bool operator==(const TrackRecord&, const TrackRecord&) = default;

    static constexpr std::string_view json_name = "TrackRecord";
    static constexpr quarn_json::Unknown json_unknown = quarn_json::Unknown::Keep;
    template <class = void> static constexpr auto json_fields() {
        using T = TrackRecord;
        return quarn_json::Fields{field("id", &T::id),
                                  field("createdAt", &T::created_at),
                                  field("updatedAt", &T::updated_at),
                                  field("name", &T::name),
                                  field("prompt", &T::prompt),
                                  field("lyrics", &T::lyrics),
                                  field("requestedDurationSec", &T::requested_duration_sec),
                                  field("durationSec", &T::duration_sec),
                                  field("audio", &T::audio),
                                  field("filePath", &T::file_path),
                                  field("format", &T::format),
                                  field("preset", &T::preset),
                                  field("enginePluginId", &T::engine_plugin_id),
                                  field("enginePluginVersion", &T::engine_plugin_version),
                                  field("generationJobId", &T::generation_job_id),
                                  field("seed", &T::seed),
                                  field("config", &T::config),
                                  field("rating", &T::rating),
                                  field("tags", &T::tags),
                                  field("coverPath", &T::cover_path),
                                  field("folderId", &T::folder_id),
                                  field("lineage", &T::lineage),
                                  field("trashedAt", &T::trashed_at)};
    }
};

} // namespace quarn_library::store

// The named members are written in declaration order, then the catch-all members. A catch-all
// member whose key equals a named key (only a caller can put one there) takes that member's place
// with its own value, so the key is written once.
template <> struct quarn_json::Codec<quarn_library::store::TrackRecord> {
    static Result<quarn_library::store::TrackRecord> read(In& in) {
        return RecordCodec<quarn_library::store::TrackRecord>::read(in);
    }
    static Value write(const quarn_library::store::TrackRecord& r);
};

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_library::store::TrackRecord);
