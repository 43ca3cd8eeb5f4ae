#pragma once
// What the processor channels share: the processor host from the track library's slot, and the
// readings of their arguments (the renderer's String() with null as the empty text, and a
// capability's wire name).
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include "quarn_processors/host.hpp"

#include <memory>
#include <optional>
#include <string>

namespace quarn_core::wiring::processors::calls {

using Slot = quarn_core::host::slots::Slot<quarn_core::host::seams::ProcessorHost>;
using Host = std::shared_ptr<quarn_processors::host::ProcessorHost>;

// None until the engine boot has started the processor host.
inline Host host_of(const Slot& slot) {
    const auto seam = slot->get();
    return seam ? seam->channels() : nullptr;
}

// The renderer's String() of an id, null (and a missing argument) as the empty text: for the
// channels that refuse an id naming nothing with their own text ("processor is unavailable").
inline std::string text_or_empty(const quarn_json::Value& value) {
    return value.is_null() ? std::string() : track_library::renderer_text(value);
}

// "bpm-detect" or "key-detect" exactly; anything else, a non-text included, is none.
inline std::optional<quarn_contract::sdk_types::ProcessorAnalysisCapability>
capability(const quarn_json::Value& value) {
    if (!value.is_string()) return std::nullopt;
    return quarn_processors::convert::capability_from_str(std::string_view(value.get_string()));
}

} // namespace quarn_core::wiring::processors::calls
