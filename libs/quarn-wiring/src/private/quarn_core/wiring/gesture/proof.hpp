#pragma once
// The adapter compatibility proof service as the gesture steps reach it.
#include "quarn_core/wiring/gesture/context.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <memory>

namespace quarn_core::host::proof {
class CompatibilityProofs;
}

namespace quarn_core::wiring::gesture::proof {

// The proof service, or the refusal: "not_ported" without a track library, "compatibility
// proofs are not initialized" before the Core host filled its slot.
std::expected<std::shared_ptr<quarn_core::host::proof::CompatibilityProofs>, quarn_json::Value>
proofs(const Ctx& ctx);

} // namespace quarn_core::wiring::gesture::proof
