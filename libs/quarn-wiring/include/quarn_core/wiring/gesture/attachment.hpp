#pragma once
// Revealing a tool plug-in's report attached to a track, and the guards that keep the revealed
// path inside the track's attachment folder.
#include "quarn_core/wiring/gesture/context.hpp"
#include "quarn_core/wiring/gesture/planned.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_core::wiring::gesture::attachment {

// Not empty, not "." or "..", only ASCII letters, digits, "-", "." and "_".
bool plugin_id_ok(std::string_view id);
// "<pluginId>/<64 hex digits>" split into its two parts; none for any other form.
std::optional<std::pair<std::string, std::string>> split_id(std::string_view attachment_id);
// {"ok":false,"error":"tool_plugin_<code>: <detail>"}.
quarn_json::Value refuse(std::string_view code, std::string_view detail);
// The report's canonical path when it is a regular file inside the canonical root, or the
// refusal ("missing_report", "outside_store").
std::expected<std::filesystem::path, quarn_json::Value>
contained(const std::filesystem::path& root, const std::filesystem::path& report);

// "track:attachment-reveal".
boost::asio::awaitable<Planned> plan(Ctx ctx, quarn_json::Array args);

} // namespace quarn_core::wiring::gesture::attachment
