#include "quarn_engine/target.hpp"

namespace quarn_engine::target {

std::string no_longer_installed(std::string_view plugin_id) {
    return "the engine this take was queued for (" + std::string(plugin_id) +
           ") is no longer installed — remove the take and queue it again";
}

std::string engine_changed(std::string_view plugin_id, std::string_view queued_version,
                           std::string_view installed_version) {
    return "the engine changed after this take was queued (" + std::string(plugin_id) + " " +
           std::string(queued_version) + " is now " + std::string(installed_version) +
           ") — remove the take and queue it again";
}

registry::RegistryResult<registry::EngineEntry>
queued_engine(const registry::QueueTarget& target,
              std::span<const registry::EngineEntry> installed) {
    using Message = registry::EngineRegistryError::Message;
    for (const auto& engine : installed) {
        if (engine.plugin_id != target.plugin_id) continue;
        if (engine.version != target.version || engine.protocol != target.protocol)
            return std::unexpected(
                Message{engine_changed(target.plugin_id, target.version, engine.version)});
        return engine;
    }
    return std::unexpected(Message{no_longer_installed(target.plugin_id)});
}

registry::QueueTarget target_of(const registry::EngineEntry& engine,
                                const registry::SignedDescriptor* signed_descriptor) {
    registry::QueueTarget t;
    t.plugin_id = engine.plugin_id;
    t.version = engine.version;
    t.protocol = engine.protocol;
    if (signed_descriptor) t.descriptor_hash = signed_descriptor->hash;
    return t;
}

bool same_capabilities(const registry::QueueTarget& target,
                       const registry::SignedDescriptor& signed_descriptor) {
    return target.descriptor_hash && *target.descriptor_hash == signed_descriptor.hash;
}

} // namespace quarn_engine::target
