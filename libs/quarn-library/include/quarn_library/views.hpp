#pragma once
// The renderer's rows of tracks, folders and prompts, built from the stored records: absent
// members are left out, times are whole milliseconds, and free-form stored parts are either read
// as their records or dropped. Building a row never fails and never touches the disk.
#include "quarn_library/folders.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_contract/library.hpp"
#include "quarn_contract/processors.hpp"

#include <optional>

namespace quarn_library::views {

using quarn_contract::library::LibraryFolder;
using quarn_contract::library::LibraryPrompt;
using quarn_contract::library::LibraryTrack;
using quarn_contract::library::LibraryTrackLineage;
using quarn_contract::processors::DetectedTrackFacts;

// The stored double truncated toward zero and saturated to 64 bits; NaN gives 0.
std::int64_t integer(double v);
// As `integer`, unsigned; negative numbers give 0.
std::uint64_t count(double v);

LibraryTrack to_renderer_track(const store::TrackRecord& record);
// Without `request`, which only the track list sets.
LibraryTrackLineage to_renderer_lineage(const lineage::TrackLineage& lineage);
LibraryFolder to_renderer_folder(const folders::FolderRecord& folder);
LibraryPrompt to_renderer_prompt(const prompts::PromptRecord& prompt);
// The row with `detected` replaced when facts are given, else unchanged.
LibraryTrack with_detected_facts(LibraryTrack row, std::optional<DetectedTrackFacts> facts);
// The same in place.
void add_detected_facts(LibraryTrack& row, std::optional<DetectedTrackFacts> facts);

} // namespace quarn_library::views
