#pragma once
// The tool plug-in channels: "tool-plugins:list" (the stdio tool plug-ins a scan finds, and what
// it set aside), "tool-plugins:analyze" (one plug-in run on one library track, kept as an
// attachment) and "track:attachments" (the attachments kept for a track). Error texts begin with
// "tool_plugin_" and a code.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_plugins/tool_plugins_job.hpp"

#include "quarn_json/value.hpp"
#include "quarn_library/track_attachments.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_library::service {
class Library;
}

namespace quarn_core::wiring::tool_plugins {

namespace fs = std::filesystem;
using quarn_library::track_attachments::TrackAttachment;
using quarn_library::track_attachments::TrackAttachmentStore;

inline constexpr std::chrono::milliseconds kRequestTimeout{600'000};

// Shared by the three channels; copies share every member.
struct ToolPlugins {
    // Where to look for plug-ins; asked again on every call.
    std::function<std::vector<fs::path>()> roots;
    std::shared_ptr<const TrackAttachmentStore> store;
    std::shared_ptr<quarn_plugins::tool_plugins_job::RunningSet> running;
    // The limit of each single request to a plug-in.
    std::chrono::milliseconds timeout = kRequestTimeout;

    // VEXLO_PLUGIN_PATH and the family data root's "plugins"; "vexlo/attachments" under the
    // profile folder; 600 s per request.
    static ToolPlugins system(const fs::path& profile);

    // A fresh scan as the list reply.
    quarn_json::Value list() const;
    // One run of the plug-in on the track's audio: the attachment it leaves, or the reply text.
    boost::asio::awaitable<std::expected<TrackAttachment, std::string>>
    analyze(std::shared_ptr<quarn_library::service::Library> library, std::string plugin_id,
            std::string track_id) const;
};

// The member's text when `value` is an object whose member is a JSON string; otherwise
// "tool_plugin_bad_args: <name> is required".
std::expected<std::string, std::string> field(const quarn_json::Value& value,
                                              std::string_view name);

// "tool-plugins:list", then with a library "tool-plugins:analyze" and "track:attachments".
std::expected<void, quarn_core::registry::RegistryError>
register_tool_plugins(quarn_core::registry::Registry& registry, ToolPlugins plugins,
                      std::shared_ptr<quarn_library::service::Library> library);

// The production handle over the bundle's data folder, and its track library when it has one.
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::tool_plugins
