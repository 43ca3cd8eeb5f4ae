#pragma once
// The dialog channels: planning their native dialog (what the shell shows, and the work kept with
// the ticket) and finishing with what the user picked. Planning writes nothing, except that a
// track import from a drop imports the next dropped file at once.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/dialogs_work.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quarn_core::host::seams {
class ProcessorHost;
}

namespace quarn_core::wiring::gesture::dialogs {

// The dialog planner: the rows of the channel table that it plans (the dialog channels, and the
// persona, training, compatibility proof and hand-off reveal channels), each through its row's
// planner. Any other name is answered "<channel>: Core's half of this gesture is not ported yet"
// (code "not_ported").
boost::asio::awaitable<Planned> plan(Ctx ctx, std::string channel, quarn_json::Array args);

// The planners of the dialog rows, one per channel ("track:import", "track:export",
// "stems:export", "processors:export-benchmark", "adapters:import-from-dialog",
// "media:sample-pack", "media:sample-pack-reveal").
boost::asio::awaitable<Planned> plan_track_import(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_track_export(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_stems_export(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_benchmark(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_adapter_import(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_sample_pack(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_sample_pack_reveal(Ctx ctx, quarn_json::Array args);
// "training:scanFolder", "adapters:run-compatibility-proof" and "track:export-reveal", handed to
// `training::plan`, `proof::plan` and `export_reveal::plan`.
boost::asio::awaitable<Planned> plan_training_folder(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_compatibility_proof(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_export_reveal(Ctx ctx, quarn_json::Array args);

// The picked paths are empty when the user picked nothing (or cancelled). Every path must be
// absolute; then the work's own finish gives the reply.
boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, Work work,
                                                 std::vector<std::string> paths);

// The renderer's String() of an argument, except that null gives the empty text.
std::string string_arg(const quarn_json::Value& value);

// The processor host; refused with the not-wired reply when this Core has no library, and with
// "processor host is not initialized" while its slot is empty.
std::expected<std::shared_ptr<quarn_core::host::seams::ProcessorHost>, quarn_json::Value>
processors(const Ctx& ctx);

} // namespace quarn_core::wiring::gesture::dialogs
