#pragma once
// A sample pack from generated loop takes: each take cut to the pack's loop length, normalised to
// a fixed peak and written as a numbered WAV with a loop marker into a folder named after the
// key, the tempo and the pack's name, and the same files stored in a ZIP archive beside it.
//
// Both the folder and the archive are assembled under temporary names (a hidden staging folder,
// a unique temporary file) and published by renames that never replace anything; a failure
// removes whatever the call created. Files get mode 0644, folders 0755. Synchronous file work:
// callers run it on the blocking pool.
//
// The plan of a pack made from generated takes (`plan::PackPlan`) reads the renderer's request,
// checks it against the folder the pack goes into before any loop is made, and writes the request
// of each loop and of the pack.
#include "quarn_pipeline_builtins/loop_point.hpp"

#include "quarn_contract/sample_pack.hpp"
#include "quarn_json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn_pipeline_builtins::sample_pack {

struct SamplePackRequest {
    std::vector<std::filesystem::path> loops; // the WAV takes, in pack order
    std::string key;                          // as typed: F#m, Bb major
    std::string name;                         // as typed
    std::uint32_t bpm_milli = 0;
    std::uint32_t bars = 0;
    std::uint32_t beats_per_bar = 0;
};

struct SamplePack {
    std::filesystem::path folder;
    std::filesystem::path archive;
    std::vector<std::filesystem::path> files; // loop files, in loop order
    std::uint64_t loop_frames = 0;            // end frame of loop 1
    std::uint32_t sample_rate = 0;            // of loop 1
};

inline constexpr std::size_t kMaxLoops = 64;

// How every loop of the pack is cut: to the pack's loop length, no snapping, trimmed.
loop_point::LoopParams loop_params(const SamplePackRequest& request);

// The checks a pack passes before anything of it is read or made, in this order: the loop
// settings, then the key and the name; the pack's stem.
std::expected<std::string, error::BuiltinError> checked_stem(const SamplePackRequest& request);

// Whether the pack folder `stem` or its archive `stem`.zip is under `output` already; a link is
// something there, dangling or not (the publishing renames would refuse it).
bool taken(const std::filesystem::path& output, std::string_view stem);

// Builds the pack under `output` (created with its missing parents). Every error has the stage
// "loop-point".
std::expected<SamplePack, error::BuiltinError>
build_sample_pack(const SamplePackRequest& request, const std::filesystem::path& output);

struct CutLoop {
    pcm::PcmAudio audio;
    loop_point::LoopMarker marker;
};

// Writes the loops (whose decoded audio it releases as it goes) into the pack folder and the
// archive; the final paths of the loop files. Nothing of the pack is left on failure.
std::expected<std::vector<std::filesystem::path>, error::BuiltinError>
write_all(const std::filesystem::path& folder, const std::filesystem::path& archive,
          std::string_view stem, std::vector<CutLoop>& loops);

} // namespace quarn_pipeline_builtins::sample_pack

namespace quarn_pipeline_builtins::sample_pack::level {

// Every sample scaled (integer arithmetic, rounded half away from zero) so that the largest
// magnitude becomes 0.891 of full scale (about -1 dBFS); silence is returned unchanged.
pcm::PcmAudio normalise_peak(const pcm::PcmAudio& audio);

} // namespace quarn_pipeline_builtins::sample_pack::level

namespace quarn_pipeline_builtins::sample_pack::naming {

// "Fsharpmin_92.5_Lo-fi-Drums": key part, tempo text, name part; the key's error first.
std::expected<std::string, error::BuiltinError>
pack_stem(std::string_view key, std::uint32_t bpm_milli, std::string_view name);
// Note letter, "sharp"/"flat"/nothing, "maj"/"min": F#m gives Fsharpmin.
std::expected<std::string, error::BuiltinError> safe_key(std::string_view key);
// 92500 gives 92.5, 120000 gives 120.
std::string bpm_text(std::uint32_t bpm_milli);
// ASCII letters and digits, one "-" for every run of anything else, at most 40 characters.
std::expected<std::string, error::BuiltinError> safe_name(std::string_view name);
// stem + "_" + the index zero-filled to the digits of the count + ".wav".
std::string loop_file_name(std::string_view stem, std::size_t index, std::size_t count);

} // namespace quarn_pipeline_builtins::sample_pack::naming

namespace quarn_pipeline_builtins::sample_pack::archive {

// The pack's archive: a staging file beside the final path (quarn_media::export_::StagingFile),
// created exclusively without following links, mode 0644; entries named prefix + "/" + file
// name, stored, stamped 1980-01-01. `publish` syncs it, moves it to its final name only while
// nothing is there and syncs the folder; an archive dropped before that removes its staging file.
class PackZip {
public:
    static std::expected<PackZip, error::BuiltinError> create(const std::filesystem::path& archive,
                                                              std::string_view prefix);
    PackZip(PackZip&&) noexcept;
    PackZip& operator=(PackZip&&) noexcept;
    ~PackZip();

    // The bytes are kept by the archive until `finish`.
    std::expected<void, error::BuiltinError> add(std::string_view file_name,
                                                 std::vector<std::byte> bytes);
    // Writes the entries and the central directory.
    std::expected<void, error::BuiltinError> finish();
    // file_exists when something is at the final path by now; otherwise the failing step's error.
    std::expected<void, std::error_code> publish();

    struct State;

private:
    explicit PackZip(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quarn_pipeline_builtins::sample_pack::archive

namespace quarn_pipeline_builtins::sample_pack::plan {

inline constexpr std::uint32_t kDefaultLoops = 16;
inline constexpr std::uint32_t kMaxLoops = 32;
inline constexpr std::uint32_t kBeatsPerBar = 4;
inline constexpr std::string_view kLoopOperation = "audio.loop";

// Draws the base seed when the request has none.
using SeedSource = std::function<std::uint32_t()>;
SeedSource random_seeds();

class PackPlan {
public:
    explicit PackPlan(quarn_contract::sample_pack::SamplePackRequest request)
        : request_(std::move(request)) {}

    // The channel's first argument read strictly; the reader's message on failure.
    static std::expected<PackPlan, std::string> read(const quarn_json::Value& value);

    const quarn_contract::sample_pack::SamplePackRequest& request() const noexcept {
        return request_;
    }
    // bpm × 1000, or the largest 32-bit value when that does not fit.
    std::uint32_t bpm_milli() const noexcept;

    // The checks against the folder the pack goes into (the builder's own: `checked_stem`, then
    // `taken`), then one seed per loop; a refusal is the user's text. Reads two paths and,
    // without a seed in the request, draws one value.
    std::expected<std::vector<std::uint32_t>, std::string>
    preflight(const std::filesystem::path& output) const;
    std::expected<std::vector<std::uint32_t>, std::string>
    preflight(const std::filesystem::path& output, const SeedSource& seeds) const;

    // {"prompt","durationSec","preset","operation":"audio.loop","seed","config":{"bpm",
    // "advanced":{"bars"}}}.
    quarn_json::Value loop_request(std::uint32_t seed) const;

    // The pack builder's request over the finished loops' audio files, in loop order.
    SamplePackRequest pack_request(std::vector<std::filesystem::path> loops) const;

private:
    quarn_contract::sample_pack::SamplePackRequest request_;
};

} // namespace quarn_pipeline_builtins::sample_pack::plan
