#include "quarn_core/wiring/engine_descriptor.hpp"

#include "quarn_engine/registry.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::engine_descriptor {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_json::Value;

Value ActiveDescriptorAnswer::to_json() const {
    quarn_json::Object o;
    if (const auto* active = std::get_if<Active>(&answer)) {
        o.emplace("status", "active");
        o.emplace("engineId", active->engine_id);
        o.emplace("version", active->version);
        o.emplace("descriptorHash", active->descriptor_hash);
        o.emplace("descriptor", active->descriptor);
        o.emplace("loopMode", active->loop_mode);
    } else {
        const auto& refused = std::get<DeriveRefusal>(answer);
        o.emplace("status", "refused");
        o.emplace("code", quarn_json::to_value(refused.code));
        o.emplace("message", refused.message);
    }
    return Value(std::move(o));
}

ActiveDescriptorAnswer
active_descriptor_answer(const quarn_core::host::derive_plan::TargetOrRefusal& target) {
    if (!target) return ActiveDescriptorAnswer{target.error()};
    return ActiveDescriptorAnswer{ActiveDescriptorAnswer::Active{
        target->plugin_id, target->version, target->descriptor_hash,
        quarn_json::to_value(target->descriptor), target->descriptor.loop_mode()}};
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const engine::Engines& engines) {
    return registry.register_handler(
        "engine:activeDescriptor",
        [registry_ = engines.registry, host = engines.engine_host](CallContext, Args) {
            return quarn_core::registry::ready(
                active_descriptor_answer(
                    quarn_core::host::derive_plan::resolve_target(*registry_, *host))
                    .to_json());
        });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto engines = engine::Engines::of(deps);
    if (!engines) return {};
    return engine_descriptor::register_channels(registry, *engines);
}

} // namespace quarn_core::wiring::engine_descriptor
