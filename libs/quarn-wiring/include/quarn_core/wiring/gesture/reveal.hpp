#pragma once
// Planning the gestures that show a file in the file manager or drag one out of the window, the
// feedback form's link, and the service accessors that every planner shares.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_jobs/gesture/export_reveal.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn_core::host {
struct TrackLibrary;
}
namespace quarn_core::host::seams {
class StemService;
}

namespace quarn_core::wiring::gesture::reveal {

using LibraryHandle = std::shared_ptr<const quarn_core::host::TrackLibrary>;

// The refusal when the Core has no track library (quarn-jobs' gesture replies).
using quarn_jobs::gesture::kNoLibrary;
using quarn_jobs::gesture::no_library;
// The track library (a handle that holds the library service), or the `no_library` refusal.
std::expected<LibraryHandle, quarn_json::Value> library(const Ctx& ctx);
// The library's stems service, or the refusal ("not_ported", "stems are not initialized").
std::expected<std::shared_ptr<quarn_core::host::seams::StemService>, quarn_json::Value>
stems(const Ctx& ctx);
// The absolute path of the track's audio file, or the refusal (the library's own text).
boost::asio::awaitable<std::expected<std::filesystem::path, quarn_json::Value>>
audio_file(Ctx ctx, std::string track_id);

// "library:reveal" and "library:dragOut", the top-level planner's rows planned with this
// planner's steps.
boost::asio::awaitable<Planned> library_reveal(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> library_drag_out(Ctx ctx, quarn_json::Array args);

// The planners of the reveal rows of the channel table: "adapters:reveal",
// "adapters:reveal-compatibility-proof", "stems:reveal", "stems:drag-out" (and
// "track:attachment-reveal", `attachment::plan`).
boost::asio::awaitable<Planned> plan_adapter_reveal(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_proof_reveal(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_stems_reveal(Ctx ctx, quarn_json::Array args);
boost::asio::awaitable<Planned> plan_stems_drag_out(Ctx ctx, quarn_json::Array args);

// "feedback:open": the feedback page's address, opened by the shell.
boost::asio::awaitable<Planned> feedback(Ctx ctx, quarn_json::Array args);
// Logs the opening and answers {"diagAttached":flag}.
quarn_json::Value feedback_opened(std::string_view label, bool diag_attached);

} // namespace quarn_core::wiring::gesture::reveal

namespace quarn_core::wiring::gesture::export_reveal {

// The last hand-off folder written for a data folder (quarn-jobs keeps it).
using quarn_jobs::gesture::export_reveal::last_folder;
using quarn_jobs::gesture::export_reveal::remember;
// "track:export-reveal": reveals the remembered folder while it is still a directory.
Planned plan(const Ctx& ctx);

} // namespace quarn_core::wiring::gesture::export_reveal
