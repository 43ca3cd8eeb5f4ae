#pragma once
// "engine:activeDescriptor": the active engine's second-generation descriptor, for the create
// screens (which keep it only when the answer is "active"), or why there is none.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/engine.hpp"

#include "quarn_core/host/derive_plan.hpp"

#include <expected>
#include <string>
#include <variant>

namespace quarn_core::wiring::engine_descriptor {

using quarn_contract::generation_derive::DeriveRefusal;

// The reply: {"status":"active","engineId","version","descriptorHash","descriptor","loopMode"}
// or {"status":"refused","code","message"}.
struct ActiveDescriptorAnswer {
    struct Active {
        std::string engine_id;
        std::string version;
        std::string descriptor_hash;
        quarn_json::Value descriptor;
        bool loop_mode = false;
    };
    std::variant<Active, DeriveRefusal> answer;

    quarn_json::Value to_json() const;
};

// The active target for derived takes (quarn_core::host::derive_plan::resolve_target) as the reply.
ActiveDescriptorAnswer
active_descriptor_answer(const quarn_core::host::derive_plan::TargetOrRefusal& target);

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const engine::Engines& engines);

// Registers nothing without the queue host's engines.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::engine_descriptor
