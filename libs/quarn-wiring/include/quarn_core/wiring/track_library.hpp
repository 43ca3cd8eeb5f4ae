#pragma once
// The handle every library channel call receives, and the two ways the library channels read
// their arguments: as the renderer's String() and truth test would, so that a call from the
// page and a call from a script read an argument the same way.
#include "quarn_core/host/core_host.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quarn_core::wiring::track_library {

inline constexpr std::string_view kLogTarget = "quarn_core::wiring::track_library";

// Five shared references and nothing else: copying a handle copies the references, never a
// service or a slot. The slots are set at most once by the Core host and read without waiting.
struct TrackLibrary {
    std::shared_ptr<quarn_library::service::Library> facade;
    quarn_core::host::slots::Slot<quarn_core::host::seams::ProcessorHost> processor_host;
    quarn_core::host::slots::Slot<quarn_core::host::seams::StemService> stems_slot;
    quarn_core::host::slots::Slot<quarn_training::service::TrainingService> training_slot;
    quarn_core::host::slots::Slot<quarn_core::host::GenerationSide> runtime_slot;

    // A handle over the facade and the processor host, with three new slots of its own.
    static TrackLibrary
    make(std::shared_ptr<quarn_library::service::Library> facade,
         quarn_core::host::slots::Slot<quarn_core::host::seams::ProcessorHost> processor_host);
    // The Core host's handle: its facade and processor host, and the host's own shared slots.
    static TrackLibrary of_host(const quarn_core::host::TrackLibrary& host);
};

// The renderer's truth test: null, false, 0, -0, NaN and "" are false; everything else is true,
// empty arrays and objects included.
bool truthy(const quarn_json::Value& value);

// Checks what the renderer's player saw of a track against the track's row and logs the
// comparison ("browser media observed", one field "fields" with the record as JSON text).
// Error: one of the observation refusals.
std::expected<void, std::string> observed(const quarn_contract::library::LibraryTrack& row,
                                          const quarn_json::Value& observation);

} // namespace quarn_core::wiring::track_library
