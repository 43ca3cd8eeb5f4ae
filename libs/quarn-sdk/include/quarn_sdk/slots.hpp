#pragma once
// The places in the application's screens where a pack can register an entry.
#include "quarn_sdk/internal.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace quarn_sdk::slots {

enum class SlotId : std::uint8_t {
    LibraryToolbar,
    LibrarySidebar,
    TrackRowRight,
    TrackDetailTab,
    WaveformViewer,
    GenerateAdvanced,
    SettingsSection,
};

// True exactly for the seven slot words.
bool is_slot_id(std::string_view text);

} // namespace quarn_sdk::slots

template <> struct quarn_json::EnumTags<quarn_sdk::slots::SlotId> {
    static constexpr std::array<std::string_view, 7> tags{
        "library.toolbar", "library.sidebar",   "track.row.right", "track.detail.tab",
        "waveform.viewer", "generate.advanced", "settings.section"};
};
template <>
struct quarn_json::Codec<quarn_sdk::slots::SlotId>
    : quarn_sdk::internal::Word<quarn_sdk::slots::SlotId> {};
