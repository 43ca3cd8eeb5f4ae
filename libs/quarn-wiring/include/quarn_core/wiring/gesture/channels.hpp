#pragma once
// The gesture channel table (each channel with its planner and the module that registers it), the
// top-level planner that plans a channel through its row, the finish dispatcher that runs a
// redeemed ticket's work, and the refusing handler that answers these channels when they arrive
// over the ordinary channel route instead of through the shell.
#include "quarn_core/wiring/gesture/agent.hpp"
#include "quarn_core/wiring/gesture/attachment.hpp"
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/dialogs.hpp"
#include "quarn_core/wiring/gesture/personas.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"
#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::wiring::gesture::channels {

using namespace std::string_view_literals;

// Who registers a channel of the table with the registry: this step, with the refusing handler,
// or the module the channel belongs to ("library:" names are library channels, and
// "agent:set-connections" belongs to the agent connection channels).
enum class Owner : std::uint8_t { Gesture, Library, AgentConnections };

// The planner whose rules plan a channel: this top-level planner, the agent consent planner, the
// reveal planner or the dialog planner (`dialogs::plan` answers only its own rows).
enum class PlannedBy : std::uint8_t { Channels, Agent, Reveal, Dialogs };

// One channel's planning: its context and the call's positional arguments.
using Planner = boost::asio::awaitable<Planned> (*)(Ctx ctx, quarn_json::Array args);

// The top-level planner's own channels.
boost::asio::awaitable<Planned> plan_choose_location(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_restart_to_apply(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_update_install(Ctx ctx, quarn_json::Array args);

struct Row {
    std::string_view name;
    Planner plan;
    PlannedBy by;
    Owner owner;
};

// The gesture channel table: every channel the broker serves, in its stored order, which is the
// order the shell is handed the names in. Planning, registration and the shell's list all read
// it; the renderer's native channel lists are checked against it.
inline constexpr std::array kTable{
    Row{"storage:choose-location"sv, &plan_choose_location, PlannedBy::Channels, Owner::Gesture},
    Row{"storage:restart-to-apply"sv, &plan_restart_to_apply, PlannedBy::Channels, Owner::Gesture},
    Row{"update:install"sv, &plan_update_install, PlannedBy::Channels, Owner::Gesture},
    Row{"adapters:import-from-dialog"sv, &dialogs::plan_adapter_import, PlannedBy::Dialogs,
        Owner::Gesture},
    Row{"adapters:run-compatibility-proof"sv, &dialogs::plan_compatibility_proof,
        PlannedBy::Dialogs, Owner::Gesture},
    Row{"adapters:reveal"sv, &reveal::plan_adapter_reveal, PlannedBy::Reveal, Owner::Gesture},
    Row{"adapters:reveal-compatibility-proof"sv, &reveal::plan_proof_reveal, PlannedBy::Reveal,
        Owner::Gesture},
    Row{"library:reveal"sv, &reveal::library_reveal, PlannedBy::Channels, Owner::Library},
    Row{"stems:reveal"sv, &reveal::plan_stems_reveal, PlannedBy::Reveal, Owner::Gesture},
    Row{"library:dragOut"sv, &reveal::library_drag_out, PlannedBy::Channels, Owner::Library},
    Row{"stems:drag-out"sv, &reveal::plan_stems_drag_out, PlannedBy::Reveal, Owner::Gesture},
    Row{"stems:export"sv, &dialogs::plan_stems_export, PlannedBy::Dialogs, Owner::Gesture},
    Row{"processors:export-benchmark"sv, &dialogs::plan_benchmark, PlannedBy::Dialogs,
        Owner::Gesture},
    Row{"feedback:open"sv, &reveal::feedback, PlannedBy::Reveal, Owner::Gesture},
    Row{"training:scanFolder"sv, &dialogs::plan_training_folder, PlannedBy::Dialogs,
        Owner::Gesture},
    Row{"track:attachment-reveal"sv, &attachment::plan, PlannedBy::Reveal, Owner::Gesture},
    Row{"track:export"sv, &dialogs::plan_track_export, PlannedBy::Dialogs, Owner::Gesture},
    Row{"track:export-reveal"sv, &dialogs::plan_export_reveal, PlannedBy::Dialogs, Owner::Gesture},
    Row{"track:import"sv, &dialogs::plan_track_import, PlannedBy::Dialogs, Owner::Gesture},
    Row{"personas:export"sv, &personas::plan_export, PlannedBy::Dialogs, Owner::Gesture},
    Row{"personas:import"sv, &personas::plan_import, PlannedBy::Dialogs, Owner::Gesture},
    Row{"media:sample-pack"sv, &dialogs::plan_sample_pack, PlannedBy::Dialogs, Owner::Gesture},
    Row{"media:sample-pack-reveal"sv, &dialogs::plan_sample_pack_reveal, PlannedBy::Dialogs,
        Owner::Gesture},
    Row{"agent:set-policy"sv, &agent::plan_policy, PlannedBy::Agent, Owner::Gesture},
    Row{"approvals:confirm"sv, &agent::plan_approval, PlannedBy::Agent, Owner::Gesture},
    Row{"agent:set-connections"sv, &agent::plan_connections, PlannedBy::Agent,
        Owner::AgentConnections},
};

// The table's names, in its order.
inline constexpr auto kChannels = [] {
    std::array<std::string_view, kTable.size()> names{};
    std::ranges::transform(kTable, names.begin(), &Row::name);
    return names;
}();

// The names this step registers: those of the rows it owns, in the table's order.
inline constexpr auto kRegistered = [] {
    constexpr auto owned = [](const Row& row) { return row.owner == Owner::Gesture; };
    std::array<std::string_view, std::ranges::count_if(kTable, owned)> names{};
    std::size_t n = 0;
    for (const auto& row : kTable)
        if (owned(row)) names[n++] = row.name;
    return names;
}();

// The row of a channel, compared exactly, byte for byte; null outside the table.
const Row* find(std::string_view channel);

// A row of the table holds the name, compared exactly, byte for byte.
bool is_gesture_channel(std::string_view channel);

// The text every gesture channel answers over the ordinary channel route.
inline constexpr std::string_view kNativeRequired =
    "native_required: this call needs the desktop shell";

// The redeemed ticket: its channel, its work and its kind.
struct Grant {
    std::string channel;
    Work work;
    Kind kind;
};

enum class Outcome : std::uint8_t { Done, Cancelled, Failed };

// The shell's account of the native action.
struct Report {
    Outcome outcome = Outcome::Done;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> error;
    std::optional<std::uint32_t> choice;

    // Done with button 1, the consenting button of every confirmation.
    bool consent() const { return outcome == Outcome::Done && choice == 1u; }
};

// An object with only "outcome", "paths", "error", "choice" read (others ignored; null counts
// as absent), or an array of exactly those four values; none when unreadable.
std::optional<Report> read_report(const quarn_json::Value& json);

// Plans one channel through its row: an answer at once, or a native action and its follow-up
// work; a name outside the table is refused with "bad_request".
boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args);

// Checks the report against the ticket and runs the ticket's work; always a reply object.
boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, Grant grant, quarn_json::Value report);

// Registers the refusing handler under every gesture channel that this step owns (`kRegistered`:
// all but "library:reveal", "library:dragOut" and "agent:set-connections"); stops at the first
// failure.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::gesture::channels
