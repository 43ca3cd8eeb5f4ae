#pragma once
// The hand-off package for a recording program: one self-contained folder with the full mix, the
// stems, an optional MIDI file, a REAPER project that lays the mix and the stems out on tracks, a
// MIDI file with the tempo and the section markers, a CSV table of the markers, and a JSON
// manifest listing every file with its size and SHA-256 digest.
//
// The package is assembled in a hidden staging folder beside its destination and becomes visible
// under its final name only through one rename that never replaces anything, so a half-written
// package never carries the final name; a failure removes the staging folder. Files are created
// exclusively, without following links, with mode 0644; folders get 0755. Synchronous file work:
// callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace quarn_media::handoff {

// A file copied into the package under `name` (which must be a plain file name).
struct HandoffSource {
    std::string name;
    std::filesystem::path path;
};

struct HandoffMarker {
    std::string name;
    double start_sec = 0;
    double end_sec = 0;
    std::uint32_t bars = 0; // length of the section in bars, as the caller counted it
};

struct HandoffInput {
    std::optional<double> bpm;
    std::string name;  // base of the folder and file names; a plain file name
    std::string title; // written only to the manifest
    std::filesystem::path mix;
    std::vector<HandoffSource> stems;
    std::vector<HandoffMarker> markers;
    std::optional<HandoffSource> midi;
    std::optional<std::string> key;
    std::optional<std::string> mode;
    std::optional<std::string> licence;
    double duration_sec = 0;
};

} // namespace quarn_media::handoff

namespace quarn_media::handoff::readme {

// One written file, described in the manifest.
struct HandoffEntry {
    std::string path; // relative to the package folder, "/" between folder and file
    std::string role; // "mix", "stem", "midi", "project", "tempo", "markers"
    std::uint64_t bytes = 0;
    std::string sha256; // 64 lower-case hex digits
    bool operator==(const HandoffEntry&) const = default;
};

// "readme.json": the package's facts and its files, pretty-printed, ending with a line feed.
std::string json(const HandoffInput& input, std::span<const HandoffEntry> files);

} // namespace quarn_media::handoff::readme

namespace quarn_media::handoff {

using readme::HandoffEntry;

struct HandoffResult {
    std::filesystem::path folder;
    std::vector<HandoffEntry> files; // in writing order, "readme.json" left out
    std::uint64_t bytes = 0;         // every written file's size, "readme.json" included
};

class HandoffError {
public:
    struct DestExists {
        std::filesystem::path folder;
        bool operator==(const DestExists&) const = default;
    };
    struct NotPlainName {
        std::string name;
        bool operator==(const NotPlainName&) const = default;
    };
    struct Io {
        std::error_code error;
        bool operator==(const Io&) const = default;
    };
    using Variant = std::variant<DestExists, NotPlainName, Io>;

    HandoffError(DestExists e) : value_(std::move(e)) {}
    HandoffError(NotPlainName e) : value_(std::move(e)) {}
    HandoffError(Io e) : value_(e) {}

    const Variant& variant() const noexcept { return value_; }
    // "<folder> already exists.", "not a plain file name: \"a/b\"", or the system's text.
    std::string display() const;
    bool operator==(const HandoffError&) const = default;

private:
    Variant value_;
};

template <class T> using Result = std::expected<T, HandoffError>;

// Writes the package "<name> hand-off" under `parent` (which must exist). `DestExists` when the
// final folder is there before the work starts or before the rename; callers may try again with
// another name.
Result<HandoffResult> write_handoff(const std::filesystem::path& parent, const HandoffInput& input);

// Writes `bytes` to `rel` beneath the folder `dir_fd` (created exclusively, never through a link,
// mode 0644) and describes it.
Result<HandoffEntry> put(int dir_fd, std::string_view rel, std::span<const std::byte> bytes,
                         std::string_view role);

// Copies the regular file `source` to `rel` beneath `dir_fd` in blocks, hashing as it goes.
Result<HandoffEntry> copy(int dir_fd, std::string_view rel, const std::filesystem::path& source,
                          std::string_view role);

} // namespace quarn_media::handoff

namespace quarn_media::handoff::names {

// A plain file name by the one file-name rule (quarn_contract::names::is_plain_file_name): not
// empty, not "." or "..", no hidden character and none of < > : " / \ | ? *, not a device name.
bool is_plain(std::string_view name);

// The package name, then each stem's name, then the MIDI file's name; the first refused one.
Result<void> check(const HandoffInput& input);

} // namespace quarn_media::handoff::names

namespace quarn_media::handoff::markers {

// Marker names for segment labels: the k-th distinct label (in order of first appearance) is the
// k-th capital letter, then S27, S28 ...; each followed by its count so far (A1, B1, A2, ...,
// S27-1).
std::vector<std::string> section_names(std::span<const std::int32_t> labels);

// "markers.csv": a header line and one row per marker.
std::string csv(std::span<const HandoffMarker> markers);

} // namespace quarn_media::handoff::markers

namespace quarn_media::handoff::midi {

// The tempo used by the generated files: `bpm` when finite and above zero, else 120.
double tempo(const std::optional<double>& bpm);

// A format-1 Standard MIDI File with one track: 4/4, the tempo, one marker per section.
std::vector<std::byte> tempo_markers_mid(double tempo, std::span<const HandoffMarker> markers);

// Appends a variable-length quantity (values above 2^28 - 1 are limited to it).
void vlq(std::vector<std::byte>& out, std::uint64_t value);

} // namespace quarn_media::handoff::midi

namespace quarn_media::handoff::rpp {

// The REAPER project text.
std::string project(const HandoffInput& input);

// Appends one twelve-line track block.
void track(std::string& out, std::string_view name, std::string_view file, int mute, double length);

// Three decimals, trailing zeros and point removed: 120, 92.5, 1.235, -0; NaN, inf, -inf.
std::string num(double v);

// Double quotes and hidden characters (quarn_contract::names::is_hidden) become apostrophes; the
// result in double quotes.
std::string quote(std::string_view text);

} // namespace quarn_media::handoff::rpp
