#pragma once
// The agent connections switch's channels over "agent-connections.json" in the data folder.
#include "quarn_core/events.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/agent.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarn_core::wiring::agent_connections {

inline constexpr std::string_view kChangedTopic = "agent:connections-changed";

// Replaces the switch's file atomically, then tells the rest of the Core
// ("agent:connections-changed" with the record). Error: "write_failed: " and the cause; nothing
// is published then.
boost::asio::awaitable<std::expected<quarn_contract::agent::AgentConnections, std::string>>
save(std::filesystem::path data_dir, quarn_contract::agent::AgentConnections record,
     quarn_core::events::EventBus events);

// "agent:connections" and "agent:set-connections" (which only turns the switch off; on is the
// shell's gesture).
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::agent_connections
