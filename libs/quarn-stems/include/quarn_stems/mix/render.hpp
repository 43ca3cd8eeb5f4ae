#pragma once
// A stem set of a track mixed down into one stereo float WAV: the set's files in record order,
// each with the request's settings for its role (or the defaults), read without following links,
// decoded, mixed and written through a partial sibling. Blocking: the caller runs it on the
// blocking pool.
#include "quarn_stems/error.hpp"
#include "quarn_stems/mix.hpp"

#include "quarn_json/value.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_stems::mix::render {

using error::StemError;
using error::StemResult;
using quarn_contract::sdk_types::StemRole;

// A stem file larger than this is not read.
inline constexpr std::uint64_t kMaxStemFileBytes = 536'870'912;

struct StemMixRender {
    std::filesystem::path path; // the written WAV
    std::string sha256;         // of the written file
    // The lineage parts of the new track.
    std::string parent_id;
    std::string operation; // "stem-mix"
    std::string source_sha256;
    quarn_json::Value request; // {"setId", "channels": [the effective channels]}
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;
    double duration_sec = 0;
    double peak_db = 0; // minus infinity for a silent or empty mix
    std::uint32_t sample_rate = 0;
};

// The set's channels in its file order: the first request channel of each file's role, else the
// defaults (0 dB, centred, neither muted nor soloed).
std::vector<StemMixChannel> effective_channels(std::span<const StemMixChannel> requested,
                                               std::span<const StemRole> file_roles);

// Writes the bytes to "." + the file name + ".partial" beside `path` (created exclusively, never
// through a link) and renames it onto `path`; the partial file is removed when a step fails.
StemResult<void> write_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes);

StemResult<StemMixRender> render_stem_mix(const std::filesystem::path& track_folder,
                                          std::string_view track_id, std::string_view set_id,
                                          std::span<const StemMixChannel> channels,
                                          const std::filesystem::path& output);

} // namespace quarn_stems::mix::render
