#pragma once
// What a generated take was asked for, written as "request.json" into its new folder before its
// audio and record: a process that dies between the audio and the record leaves a folder the
// next start adopts, and with this file the adopted take keeps its prompt, settings, lineage and
// engine job (by which the queue finds it) instead of becoming a nameless import. The file goes
// once the record holds all of it.
#include "quarn_library/json.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/store.hpp"

#include "quarn_json/codec.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quarn_library::take_request {

using quarn_json::field;

inline constexpr std::string_view kFileName = "request.json";
// Never read past this size: a prompt, lyrics and settings take far less.
inline constexpr std::size_t kMaxBytes = 4u << 20;

// The members of the take's record that come from its request, under the record's own keys.
struct TakeRequest {
    std::optional<std::string> name;
    std::string prompt;
    std::optional<std::string> lyrics;
    std::optional<double> requested_duration_sec;
    std::optional<std::string> preset;
    std::optional<std::string> engine_plugin_id;
    std::optional<std::string> engine_plugin_version;
    std::optional<std::string> generation_job_id;
    std::optional<double> seed;
    std::optional<json::Json> config;
    std::optional<lineage::TrackLineage> lineage;

    friend bool operator==(const TakeRequest&, const TakeRequest&) = default;

    static constexpr std::string_view json_name = "TakeRequest";
    template <class = void> static constexpr auto json_fields() {
        using T = TakeRequest;
        return quarn_json::Fields{field("name", &T::name),
                                  field("prompt", &T::prompt),
                                  field("lyrics", &T::lyrics),
                                  field("requestedDurationSec", &T::requested_duration_sec),
                                  field("preset", &T::preset),
                                  field("enginePluginId", &T::engine_plugin_id),
                                  field("enginePluginVersion", &T::engine_plugin_version),
                                  field("generationJobId", &T::generation_job_id),
                                  field("seed", &T::seed),
                                  field("config", &T::config),
                                  field("lineage", &T::lineage)};
    }
};

// The request members of a take's new record.
TakeRequest of(const store::NewTrack& track);
// Those members set on a record adopted from a folder that held the file.
void apply(const TakeRequest& request, store::NewTrack& track);

// Removes the request from the take's folder `id` beneath `root` once the take's record holds it,
// and syncs the folder, so the file does not come back after a power cut. True when there was
// one; links are not followed. Blocking.
std::expected<bool, std::error_code> forget(const std::filesystem::path& root, std::string_view id);

std::string to_text(const TakeRequest& request);
// None when the text is not such a request.
std::optional<TakeRequest> parse(std::string_view text);

} // namespace quarn_library::take_request
