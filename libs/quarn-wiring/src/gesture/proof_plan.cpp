#include "quarn_core/wiring/gesture/proof_plan.hpp"

#include "dialog_support.hpp"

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

Planned plan(const Ctx& ctx, const quarn_json::Array& args) {
    auto service = proofs(ctx);
    if (!service) return Planned::answer(std::move(service.error()));
    // A style's id is a text: anything else would ask the user about a proof of nothing.
    const auto& id = dialogs::detail::arg(args, 0);
    if (!id.is_string()) return Planned::answer(failed("id is invalid"));
    std::string adapter_id(id.get_string());
    quarn_json::Array buttons;
    buttons.emplace_back("Cancel");
    buttons.emplace_back("Run compatibility proof");
    quarn_json::Object spec;
    spec.emplace("title", "Run engine compatibility proof");
    spec.emplace("message",
                 "This temporarily restarts the local ACE-Step engine and uses GPU memory.");
    spec.emplace("detail",
                 "Quarn will test one acknowledged adapter-library record against the exact "
                 "active engine pack. Create is paused while the empty-root and adapter-root "
                 "checks run. This does not enable the adapter for generation or upload any "
                 "result.");
    spec.emplace("buttons", std::move(buttons));
    spec.emplace("defaultId", 0);
    spec.emplace("cancelId", 0);
    return Planned::gesture(
        Kind::Confirm, quarn_json::Value(std::move(spec)),
        channels::Work{channels::Work::CompatibilityProof{std::move(adapter_id)}});
}

} // namespace quarn_core::wiring::gesture::proof
