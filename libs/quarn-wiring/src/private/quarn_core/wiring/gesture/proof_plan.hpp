#pragma once
// Planning "adapters:run-compatibility-proof": the one dialog-side channel that asks for a
// confirmation instead of a path. Running the proof after consent is the finish's business.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

namespace quarn_core::wiring::gesture::proof {

// The confirmation (consent at button 1, button 0 the default and the cancel button) with the
// proof work for the adapter named by argument 0, as the renderer's String() reads it; the
// refusal of the proof service look-up otherwise. The adapter is not looked up here.
Planned plan(const Ctx& ctx, const quarn_json::Array& args);

} // namespace quarn_core::wiring::gesture::proof
