#pragma once
// A sample pack from generated loop takes: each take cut to the pack's loop length, normalised to
// a fixed peak and written as a numbered WAV with a loop marker into a folder named after the
// key, the tempo and the pack's name, and the same files stored in a ZIP archive beside it.
//
// Both the folder and the archive are assembled under temporary names (a hidden staging folder,
// a unique temporary file) and published by renames that never replace anything; a failure
// removes whatever the call created. Files get mode 0644, folders 0755. Synchronous file work:
// callers run it on the blocking pool.
#include "quarn_pipeline_builtins/loop_point.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// The pack's archive: a unique temporary beside the final path, created exclusively without
// following links, mode 0644; entries named prefix + "/" + file name, stored, stamped 1980-01-01.
// `publish` moves it to its final name only while nothing is there; an archive dropped before
// that removes its temporary.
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
    // Writes the central directory and syncs the file.
    std::expected<void, error::BuiltinError> finish();
    // EEXIST when something is at the final path by now.
    std::expected<void, error::BuiltinError> publish();

    struct State;

private:
    explicit PackZip(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace quarn_pipeline_builtins::sample_pack::archive
