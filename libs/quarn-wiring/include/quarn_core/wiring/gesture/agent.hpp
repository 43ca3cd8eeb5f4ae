#pragma once
// The agent-access consent gestures: turning the connections or write switch on, and answering
// one pending approval, each after the user's consent in a native confirmation. Turning a switch
// off needs no consent and is saved at once.
#include "quarn_core/wiring/gesture/agent_work.hpp"
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

namespace quarn_core::wiring::gesture::agent {

// The planners of the agent rows of the channel table: "agent:set-connections",
// "agent:set-policy" and "approvals:confirm".
boost::asio::awaitable<Planned> plan_connections(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_policy(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_approval(Ctx ctx, quarn_json::Array args);

boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, AgentWork work, bool consent);

} // namespace quarn_core::wiring::gesture::agent
