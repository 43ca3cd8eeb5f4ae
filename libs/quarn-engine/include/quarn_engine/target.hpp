#pragma once
// Whether a queued take may still run on the engine it was queued for: the checks of the
// registry's start, with their messages, as pure functions of the installed engines and the
// signed descriptor.
#include "quarn_engine/registry.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quarn_engine::target {

inline constexpr std::string_view kNoEngineInstalled =
    "no engine installed — install an engine pack first";
inline constexpr std::string_view kSignedCapabilitiesChanged =
    "the engine's signed capabilities changed after this take was queued — remove the take and "
    "queue it again";

// "the engine this take was queued for (<id>) is no longer installed — remove the take and queue
// it again"
std::string no_longer_installed(std::string_view plugin_id);
// "the engine changed after this take was queued (<id> <queued> is now <installed>) — remove the
// take and queue it again"
std::string engine_changed(std::string_view plugin_id, std::string_view queued_version,
                           std::string_view installed_version);

// The installed engine the target names, when its active version and protocol generation are
// still the target's; the Message error otherwise.
registry::RegistryResult<registry::EngineEntry>
queued_engine(const registry::QueueTarget& target,
              std::span<const registry::EngineEntry> installed);

// The target of an engine: protocol 2 with the signed descriptor's hash, protocol 1 without one.
registry::QueueTarget target_of(const registry::EngineEntry& engine,
                                const registry::SignedDescriptor* signed_descriptor);

// True when a second-generation target carries the signed descriptor's hash.
bool same_capabilities(const registry::QueueTarget& target,
                       const registry::SignedDescriptor& signed_descriptor);

} // namespace quarn_engine::target
