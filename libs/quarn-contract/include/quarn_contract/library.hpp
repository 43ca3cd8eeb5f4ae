#pragma once
// The records in which the track library reaches the renderer and the agents: one row per track
// with its lineage, folder and prompt-history views, and the organizer's snapshot. Only written,
// never read back. Also `salvage_config`, which keeps a row's settings showable when the stored
// ones no longer read cleanly.
//
// A row carries the records of other modules whole: the WAV facts (media), the detected tempo
// and key (processors) and the generation settings (engine).
#include "quarn_contract/engine.hpp"
#include "quarn_contract/media.hpp"
#include "quarn_contract/processors.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn_contract::library {

using quarn_json::field;
using quarn_json::Value;

struct LibraryLineageRegion {
    double start_sec = 0;
    double end_sec = 0;

    static constexpr std::string_view json_name = "LibraryLineageRegion";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("startSec", &LibraryLineageRegion::start_sec),
                                  field("endSec", &LibraryLineageRegion::end_sec)};
    }
};

// How a derived take relates to its parent.
struct LibraryTrackLineage {
    std::string parent_id;
    std::string operation; // as the library stores it
    std::optional<LibraryLineageRegion> region;
    std::optional<double> strength;
    std::string source_sha256;
    bool parent_removed = false;  // written only when true
    std::optional<Value> request; // the stored derive request, copied unchanged

    static constexpr std::string_view json_name = "LibraryTrackLineage";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("parentId", &LibraryTrackLineage::parent_id),
                                  field("operation", &LibraryTrackLineage::operation),
                                  field("region", &LibraryTrackLineage::region),
                                  field("strength", &LibraryTrackLineage::strength),
                                  field("sourceSha256", &LibraryTrackLineage::source_sha256),
                                  field("parentRemoved", &LibraryTrackLineage::parent_removed)
                                      .omit_when([](const bool& removed) { return !removed; }),
                                  field("request", &LibraryTrackLineage::request)};
    }
};

// One renderer row per track. Optional keys are left out when absent, never written as null; a
// present number that is not finite is written as null by the renderer's number rule.
struct LibraryTrack {
    std::string id;
    std::string name;
    std::string prompt;
    std::int64_t created_at = 0; // milliseconds since the Unix epoch
    std::int8_t rating = 0;
    std::string format;
    std::vector<std::string> tags;
    std::optional<std::string> folder_id;
    std::optional<double> requested_duration_sec;
    std::optional<double> duration_sec;
    std::optional<media::WavFacts> audio;
    std::optional<std::string> preset;
    std::optional<std::int64_t> seed;
    std::optional<std::string> lyrics;
    std::optional<std::string> generation_job_id;
    std::optional<engine::GenerateConfig> config; // as `salvage_config` returns them
    std::optional<processors::DetectedTrackFacts> detected;
    std::optional<double> true_peak_dbtp;
    std::optional<double> loudness_lufs;
    std::optional<double> gain_db;
    std::optional<std::int64_t> trashed_at; // absent for live tracks
    std::optional<LibraryTrackLineage> lineage;

    static constexpr std::string_view json_name = "LibraryTrack";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &LibraryTrack::id),
            field("name", &LibraryTrack::name),
            field("prompt", &LibraryTrack::prompt),
            field("createdAt", &LibraryTrack::created_at),
            field("rating", &LibraryTrack::rating),
            field("format", &LibraryTrack::format),
            field("tags", &LibraryTrack::tags),
            field("folderId", &LibraryTrack::folder_id),
            field("requestedDurationSec", &LibraryTrack::requested_duration_sec),
            field("durationSec", &LibraryTrack::duration_sec),
            field("audio", &LibraryTrack::audio),
            field("preset", &LibraryTrack::preset),
            field("seed", &LibraryTrack::seed),
            field("lyrics", &LibraryTrack::lyrics),
            field("generationJobId", &LibraryTrack::generation_job_id),
            field("config", &LibraryTrack::config),
            field("detected", &LibraryTrack::detected),
            field("truePeakDbtp", &LibraryTrack::true_peak_dbtp),
            field("loudnessLufs", &LibraryTrack::loudness_lufs),
            field("gainDb", &LibraryTrack::gain_db),
            field("trashedAt", &LibraryTrack::trashed_at),
            field("lineage", &LibraryTrack::lineage)};
    }
};

// A folder; "parentId" stands before "name" and is absent for a top-level folder.
struct LibraryFolder {
    std::string id;
    std::optional<std::string> parent_id;
    std::string name;
    std::int64_t created_at = 0;
    double sort_order = 0;

    static constexpr std::string_view json_name = "LibraryFolder";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{
            field("id", &LibraryFolder::id), field("parentId", &LibraryFolder::parent_id),
            field("name", &LibraryFolder::name), field("createdAt", &LibraryFolder::created_at),
            field("sortOrder", &LibraryFolder::sort_order)};
    }
};

// One entry of the prompt history.
struct LibraryPrompt {
    std::string id;
    std::string text;
    std::int64_t last_used_at = 0;
    std::uint64_t use_count = 0;
    bool starred = false;

    static constexpr std::string_view json_name = "LibraryPrompt";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &LibraryPrompt::id),
                                  field("text", &LibraryPrompt::text),
                                  field("lastUsedAt", &LibraryPrompt::last_used_at),
                                  field("useCount", &LibraryPrompt::use_count),
                                  field("starred", &LibraryPrompt::starred)};
    }
};

// Tracks and folders together, each in the order the library hands them over.
struct LibraryOrganizerSnapshot {
    std::vector<LibraryTrack> tracks;
    std::vector<LibraryFolder> folders;

    static constexpr std::string_view json_name = "LibraryOrganizerSnapshot";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("tracks", &LibraryOrganizerSnapshot::tracks),
                                  field("folders", &LibraryOrganizerSnapshot::folders)};
    }
};

// ---- salvage_config ----------------------------------------------------------------------------

template <class Config> struct SalvagedConfig {
    Config config;
    // Named settings whose stored value could not be read. They are left out of the result (the
    // renderer must never receive a named key with the wrong type); the caller logs them.
    std::vector<std::string> dropped;
};

// The stored generation settings of a track made showable. A value that is not an object gives
// nothing. An object that reads whole is the result. Otherwise each member is tried alone: the
// readable ones are read together (nothing when even that fails); unreadable members the settings
// do not name join `extra` after the others, unchanged and in stored order, and unreadable named
// ones are dropped and reported. Never fails otherwise.
//
// `Config` is a settings record that keeps unknown members in `extra`: the generation settings
// by default.
template <class Config = engine::GenerateConfig>
requires(quarn_json::Record<Config>&& quarn_json::unknown_policy<Config>() ==
         quarn_json::Unknown::Keep)
    std::optional<SalvagedConfig<Config>> salvage_config(const Value& stored) {
    if (!stored.is_object()) return std::nullopt;
    if (auto whole = quarn_json::from_value<Config>(stored))
        return SalvagedConfig<Config>{std::move(*whole), {}};

    using Codec = quarn_json::RecordCodec<Config>;
    quarn_json::Object readable;
    quarn_json::Object unreadable;
    std::vector<std::string> dropped;
    for (const auto& member : stored.get_object()) {
        quarn_json::Object alone;
        alone.emplace(member.key(), member.value());
        if (quarn_json::from_value<Config>(Value(std::move(alone)))) {
            readable.emplace(member.key(), member.value());
        } else {
            if (Codec::index_of(member.key()) < Codec::N)
                dropped.emplace_back(member.key());
            else
                unreadable.emplace(member.key(), member.value());
        }
    }
    auto config = quarn_json::from_value<Config>(Value(std::move(readable)));
    if (!config) return std::nullopt;
    for (const auto& member : unreadable)
        config->extra.emplace(member.key(), member.value());
    return SalvagedConfig<Config>{std::move(*config), std::move(dropped)};
}

} // namespace quarn_contract::library

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::library::LibraryTrackLineage);
QUARN_JSON_EXTERN_RECORD(quarn_contract::library::LibraryTrack);
QUARN_JSON_EXTERN_RECORD(quarn_contract::library::LibraryFolder);
QUARN_JSON_EXTERN_RECORD(quarn_contract::library::LibraryPrompt);
