#include "quarn_core/wiring/engine_descriptor.hpp"

#include "quarn_engine/registry.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::engine_descriptor {

namespace {

using quarn_contract::generation_derive::DeriveRefusalCode;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_json::Value;

constexpr std::string_view kNoEngine = "no engine installed; install an engine pack first";
constexpr std::uint8_t kSecondGeneration = 2;

DeriveRefusal undeclared(std::string message) {
    return DeriveRefusal{DeriveRefusalCode::UndeclaredCapability, std::move(message)};
}

} // namespace

std::expected<ActiveDescriptor, DeriveRefusal>
active_target(const quarn_engine::registry::EngineRegistry& registry,
              const quarn_engine::registry::EngineHost& host) {
    auto target = registry.selected_target();
    if (!target) return std::unexpected(undeclared(target.error().display()));
    if (!*target)
        return std::unexpected(DeriveRefusal{DeriveRefusalCode::NoEngine, std::string(kNoEngine)});
    const auto& t = **target;
    if (t.protocol != kSecondGeneration)
        return std::unexpected(undeclared(t.plugin_id + " declares no source operations"));
    auto manifest = host.read_installed_manifest(t.plugin_id, t.version);
    if (!manifest) return std::unexpected(undeclared(t.plugin_id + " has no readable manifest"));
    auto signed_descriptor = host.read_signed_descriptor(t.plugin_id, t.version, *manifest);
    if (!signed_descriptor)
        return std::unexpected(undeclared(std::move(signed_descriptor.error())));
    return ActiveDescriptor{t.plugin_id, t.version,
                            t.descriptor_hash.value_or(signed_descriptor->hash),
                            std::move(signed_descriptor->descriptor)};
}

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
active_descriptor_answer(const std::expected<ActiveDescriptor, DeriveRefusal>& target) {
    if (!target) return ActiveDescriptorAnswer{target.error()};
    return ActiveDescriptorAnswer{ActiveDescriptorAnswer::Active{
        target->engine_id, target->version, target->descriptor_hash,
        quarn_json::to_value(target->descriptor), target->descriptor.loop_mode()}};
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const engine::Engines& engines) {
    return registry.register_handler(
        "engine:activeDescriptor",
        [registry_ = engines.registry, host = engines.engine_host](CallContext, Args) {
            return quarn_core::registry::ready(
                active_descriptor_answer(active_target(*registry_, *host)).to_json());
        });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto engines = engine::Engines::of(deps);
    if (!engines) return {};
    return engine_descriptor::register_channels(registry, *engines);
}

} // namespace quarn_core::wiring::engine_descriptor
