#include "quarn_core/wiring/gesture/proof.hpp"

#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/proof.hpp"

namespace quarn_core::wiring::gesture::proof {

std::expected<std::shared_ptr<quarn_core::host::proof::CompatibilityProofs>, quarn_json::Value>
proofs(const Ctx& ctx) {
    auto handle = reveal::library(ctx);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto service = (*handle)->proofs->get();
    if (!service) return std::unexpected(failed("compatibility proofs are not initialized"));
    return service;
}

} // namespace quarn_core::wiring::gesture::proof
