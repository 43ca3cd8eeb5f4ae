#pragma once
// "media:sample-pack-cancel": flags the running sample pack of the Core's data folder (true when
// one runs, false otherwise; arguments are ignored and the call never fails). The run table it
// reads is quarn-jobs' (`quarn_jobs/sample_pack.hpp`).
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>

namespace quarn_core::wiring::sample_pack_channels {

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::sample_pack_channels
