#include "quarn_core/wiring/agent_deny.hpp"

#include "quarn_core/wiring/agent_policy.hpp"

namespace quarn_core::wiring::agent_deny {

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    return registry.register_handler("approvals:deny", quarn_core::call_time::approvals_deny(
                                                           agent_policy::ledger(deps.data_dir)));
}

} // namespace quarn_core::wiring::agent_deny
