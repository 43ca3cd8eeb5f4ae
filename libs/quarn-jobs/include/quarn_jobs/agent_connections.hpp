#pragma once
// The agent connections switch, "agent-connections.json" in the data folder: whether agents on
// this computer may connect to the Core at all.
#include "quarn_core/events.hpp"

#include "quarn_contract/agent.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace quarn_jobs::agent_connections {

inline constexpr std::string_view kChangedTopic = "agent:connections-changed";

std::filesystem::path connections_file(const std::filesystem::path& data_dir);

// Removes the temporaries a write of the switch that died left beside it. For the Core's start.
void sweep_temporaries(const std::filesystem::path& data_dir);
// The stored switch; a missing, unreadable or invalid file reads as off.
bool read_connections(const std::filesystem::path& data_dir);

// Replaces the file atomically with the record as indented JSON. Error: "write_failed: " and the
// cause; the earlier file stays.
boost::asio::awaitable<std::expected<void, std::string>>
write_connections(std::filesystem::path data_dir, bool enabled);

// Replaces the file atomically, then tells the rest of the Core ("agent:connections-changed"
// with the record). Error: "write_failed: " and the cause; nothing is published then.
boost::asio::awaitable<std::expected<quarn_contract::agent::AgentConnections, std::string>>
save_connections(std::filesystem::path data_dir, quarn_contract::agent::AgentConnections record,
                 quarn_core::events::EventBus events);

} // namespace quarn_jobs::agent_connections
