#include "quarn_core/wiring/gesture/proof.hpp"

#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/proof.hpp"

namespace quarn_core::wiring::gesture::proof {

std::expected<std::shared_ptr<quarn_core::host::proof::CompatibilityProofs>, quarn_json::Value>
proofs(const Ctx& ctx) {
    // The proof service hangs off the handle itself; it does not need the library facade.
    const auto& handle = ctx.deps.track_library;
    if (!handle) return std::unexpected(reveal::no_library());
    auto service = handle->proofs->get();
    if (!service) return std::unexpected(failed("compatibility proofs are not initialized"));
    return service;
}

} // namespace quarn_core::wiring::gesture::proof
