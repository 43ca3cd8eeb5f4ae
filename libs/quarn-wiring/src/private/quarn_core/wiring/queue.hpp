#pragma once
// The generation queue channels: the renderer's (and agents') manual control of the queue, the
// takes it adds, blind A/B pairs, pausing and resuming. Every call first asks the resource
// coordinator when it adds work, then waits until the queue is ready, and answers the queue
// snapshot or the queue error's own text.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quarn_core::wiring::queue {

inline constexpr std::string_view kTakeCountInvalid = "take count must be from 1 to 4";
// An agent's queue and stem writes while the user's write switch is off.
inline constexpr std::string_view kAgentWritesOff =
    "Agent write access is off. Ask the user to turn on \"Let agents make changes\" in Quarn "
    "Settings; read-only tools still work.";

// The text of a channel argument in the renderer's String conversion: a string as it is, an
// array's elements joined with ",", an object "[object Object]", anything else its JSON text.
std::string entry_id(const quarn_json::Value& value);

// A "queue:move" position: a JSON number truncated toward zero and saturated to 64 bits; any
// other value is 0.
std::int64_t move_position(const quarn_json::Value& value);

// Registers one queue channel over the queue host; `adds_work` puts the coordinator's refusal in
// front of it, and an agent's write passes the agent policy's check first. Unknown names are
// refused with the registry's invalid-name error.
std::expected<void, quarn_core::registry::RegistryError>
register_channel(quarn_core::registry::Registry& registry,
                 std::shared_ptr<host::QueueHost> queue_host, std::filesystem::path data_dir,
                 std::string_view channel, bool adds_work);

// Every queue channel in its fixed order ("queue:enqueue" behind the agent policy's
// `admit_enqueue`, the others behind its `admit`); nothing without a queue host that keeps a
// queue.
std::expected<void, quarn_core::registry::RegistryError>
register_all(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::queue
