#pragma once
// The agents' two switches in the data folder, each a small document replaced atomically and
// synced: the write switch "agent-policy.json" (whether connected agents may queue, cancel, split
// and publish) and the connections switch "agent-connections.json" (whether agents on this
// computer may connect to the Core at all).
#include "quarn_contract/agent.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace quarn_storage::agent_policy {

std::filesystem::path policy_file(const std::filesystem::path& data_dir);

// Replaces the file atomically with the record as indented JSON. Error: "write_failed: " and the
// cause; the earlier file stays.
boost::asio::awaitable<std::expected<void, std::string>>
write_policy(std::filesystem::path data_dir, quarn_contract::agent::AgentPolicy policy);

// Removes the temporaries a write of the switch that died left beside it. For the Core's start.
void sweep_temporaries(const std::filesystem::path& data_dir);
// The stored switch; a missing, unreadable or invalid file reads as off.
bool read_policy(const std::filesystem::path& data_dir);

} // namespace quarn_storage::agent_policy

namespace quarn_storage::agent_connections {

std::filesystem::path connections_file(const std::filesystem::path& data_dir);

// Removes the temporaries a write of the switch that died left beside it. For the Core's start.
void sweep_temporaries(const std::filesystem::path& data_dir);
// The stored switch; a missing, unreadable or invalid file reads as off.
bool read_connections(const std::filesystem::path& data_dir);

// Replaces the file atomically with the record as indented JSON. Error: "write_failed: " and the
// cause; the earlier file stays.
boost::asio::awaitable<std::expected<void, std::string>>
write_connections(std::filesystem::path data_dir, bool enabled);

} // namespace quarn_storage::agent_connections
