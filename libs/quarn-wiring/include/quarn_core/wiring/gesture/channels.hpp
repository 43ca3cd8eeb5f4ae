#pragma once
// The gesture channel table, the top-level planner that decides who plans each channel, the
// finish dispatcher that runs a redeemed ticket's work, and the refusing handler that answers
// these channels when they arrive over the ordinary channel route instead of through the shell.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::wiring::gesture::channels {

using namespace std::string_view_literals;

// The 26 channels the broker serves, in their stored order.
inline constexpr std::array kChannels{"storage:choose-location"sv,
                                      "storage:restart-to-apply"sv,
                                      "update:install"sv,
                                      "adapters:import-from-dialog"sv,
                                      "adapters:run-compatibility-proof"sv,
                                      "adapters:reveal"sv,
                                      "adapters:reveal-compatibility-proof"sv,
                                      "library:reveal"sv,
                                      "stems:reveal"sv,
                                      "library:dragOut"sv,
                                      "stems:drag-out"sv,
                                      "stems:export"sv,
                                      "processors:export-benchmark"sv,
                                      "feedback:open"sv,
                                      "training:scanFolder"sv,
                                      "track:attachment-reveal"sv,
                                      "track:export"sv,
                                      "track:export-reveal"sv,
                                      "track:import"sv,
                                      "personas:export"sv,
                                      "personas:import"sv,
                                      "media:sample-pack"sv,
                                      "media:sample-pack-reveal"sv,
                                      "agent:set-policy"sv,
                                      "approvals:confirm"sv,
                                      "agent:set-connections"sv};

// The table without "library:reveal", "library:dragOut" and "agent:set-connections", whose own
// modules register them: the names this step registers, in the table's order.
inline constexpr std::array kRegistered{"storage:choose-location"sv,
                                        "storage:restart-to-apply"sv,
                                        "update:install"sv,
                                        "adapters:import-from-dialog"sv,
                                        "adapters:run-compatibility-proof"sv,
                                        "adapters:reveal"sv,
                                        "adapters:reveal-compatibility-proof"sv,
                                        "stems:reveal"sv,
                                        "stems:drag-out"sv,
                                        "stems:export"sv,
                                        "processors:export-benchmark"sv,
                                        "feedback:open"sv,
                                        "training:scanFolder"sv,
                                        "track:attachment-reveal"sv,
                                        "track:export"sv,
                                        "track:export-reveal"sv,
                                        "track:import"sv,
                                        "personas:export"sv,
                                        "personas:import"sv,
                                        "media:sample-pack"sv,
                                        "media:sample-pack-reveal"sv,
                                        "agent:set-policy"sv,
                                        "approvals:confirm"sv};

// Exact, byte for byte.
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

// Plans one channel: an answer at once, or a native action and its follow-up work.
boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args);

// Checks the report against the ticket and runs the ticket's work; always a reply object.
boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, Grant grant, quarn_json::Value report);

// Registers the refusing handler under every gesture channel that this step owns (all but
// "library:reveal", "library:dragOut" and "agent:set-connections"); stops at the first failure.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::gesture::channels
