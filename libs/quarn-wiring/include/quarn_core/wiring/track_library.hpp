#pragma once
// The handle every library channel call receives, and the two readings of an argument the
// renderer's scripting language would make (its String() of an id, its truth test of a flag), so
// that a call from the page and a call from a script read an argument the same way.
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

// An id as the renderer's String() gives it: null (and a missing argument) "null", a number as
// the renderer prints it, an array its elements' texts joined with ",", an object
// "[object Object]". Only for a channel whose look-up answers a refusal of its own for an id that
// names nothing ("unknown track null", "unknown folder 12"): a call of the wrong shape is then told
// what any unknown id is told. Where such an id would answer success having done nothing (a
// delete, a cancel, a read of nothing), the id is read with `Args::arg<std::string>` and anything
// but a text is "<name> is invalid".
std::string renderer_text(const quarn_json::Value& value);

// The renderer's truth test: null, false, 0, -0, NaN and "" are false; everything else is true,
// empty arrays and objects included.
bool truthy(const quarn_json::Value& value);

// Checks what the renderer's player saw of a track against the track's row and logs the
// comparison ("browser media observed", one field "fields" with the record as JSON text).
// Error: one of the observation refusals.
std::expected<void, std::string> observed(const quarn_contract::library::LibraryTrack& row,
                                          const quarn_json::Value& observation);

} // namespace quarn_core::wiring::track_library
