#include "quarn_core/wiring/tool_plugins.hpp"

#include "agent_refusal.hpp"
#include "quarn_core/agent_token.hpp"
#include "quarn_core/host/core_host.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/store.hpp"
#include "quarn_plugins/stdio/discover.hpp"

namespace quarn_core::wiring::tool_plugins {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_plugins::stdio::discover::Discovered;
using quarn_plugins::tool_plugins_job::typed;
using LibraryPtr = std::shared_ptr<quarn_library::service::Library>;

// The kind a failed run is filed under: the first capability that declares one.
std::string declared_kind(const Discovered& plugin) {
    for (const auto& c : plugin.manifest.capabilities)
        if (auto kind = c.attachment_kind()) return *kind;
    return {};
}

boost::asio::awaitable<HandlerResult> list_channel(ToolPlugins plugins, CallContext ctx) {
    if (auto refused = agent::refuse_off_list(ctx)) co_return std::unexpected(std::move(*refused));
    co_return plugins.list();
}

boost::asio::awaitable<HandlerResult> analyze_channel(ToolPlugins plugins, LibraryPtr library,
                                                      CallContext ctx, Args args) {
    if (auto refused = agent::refuse_off_list(ctx)) co_return std::unexpected(std::move(*refused));
    auto plugin_id = field(args.at(0), "pluginId");
    if (!plugin_id) co_return std::unexpected(HandlerError(std::move(plugin_id.error())));
    auto track_id = field(args.at(0), "trackId");
    if (!track_id) co_return std::unexpected(HandlerError(std::move(track_id.error())));
    auto running = plugins.analyze(std::move(library), std::move(*plugin_id), std::move(*track_id));
    auto attachment = co_await std::move(running);
    if (!attachment) co_return std::unexpected(HandlerError(std::move(attachment.error())));
    co_return quarn_json::to_value(*attachment);
}

boost::asio::awaitable<HandlerResult> attachments_channel(ToolPlugins plugins, CallContext ctx,
                                                          Args args) {
    if (auto refused = agent::refuse_off_list(ctx)) co_return std::unexpected(std::move(*refused));
    auto track_id = field(args.at(0), "trackId");
    if (!track_id) co_return std::unexpected(HandlerError(std::move(track_id.error())));
    auto listing = plugins.store->list(std::move(*track_id));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(HandlerError(typed("io", listed.error().display())));
    co_return quarn_json::to_value(*listed);
}

} // namespace

ToolPlugins ToolPlugins::system(const fs::path& profile) {
    ToolPlugins p;
    p.roots = [] { return quarn_plugins::stdio::discover::plugin_roots(); };
    p.store =
        std::make_shared<const TrackAttachmentStore>(TrackAttachmentStore::for_profile(profile));
    p.running = std::make_shared<quarn_plugins::tool_plugins_job::RunningSet>();
    p.timeout = kRequestTimeout;
    return p;
}

quarn_json::Value ToolPlugins::list() const {
    return quarn_plugins::tool_plugins_job::list_json(
        quarn_plugins::stdio::discover::discover(roots()));
}

boost::asio::awaitable<std::expected<TrackAttachment, std::string>>
ToolPlugins::analyze(LibraryPtr library, std::string plugin_id, std::string track_id) const {
    std::optional<Discovered> plugin;
    {
        const auto discovery = quarn_plugins::stdio::discover::discover(roots());
        const auto* found = discovery.get(plugin_id);
        if (!found) co_return std::unexpected(typed("unknown_plugin", plugin_id));
        plugin = *found;
    }
    auto job = quarn_plugins::tool_plugins_job::Job::take(running, track_id, plugin_id);
    if (!job) co_return std::unexpected(std::move(job.error()));

    auto finding = library->track_audio_file(track_id);
    auto audio = co_await std::move(finding);
    if (!audio) co_return std::unexpected(typed("unknown_track", audio.error().display()));
    auto hashing = quarn_plugins::tool_plugins_job::sha256_file(*audio);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return std::unexpected(typed("io", digest.error()));
    auto out_dir = store->out_dir(track_id, plugin_id, *digest);
    if (!out_dir) co_return std::unexpected(typed("io", out_dir.error().display()));

    auto running_plugin = quarn_plugins::tool_plugins_job::run(*plugin, *audio, *out_dir, timeout);
    auto outcome = co_await std::move(running_plugin);

    TrackAttachment attachment;
    attachment.track_id = track_id;
    attachment.plugin_id = plugin_id;
    attachment.plugin_version = outcome.hello_version.value_or(plugin->manifest.version);
    attachment.content_sha256 = *digest;
    attachment.stderr_tail = std::move(outcome.stderr_tail);
    attachment.summary = nullptr;
    std::optional<std::string> failure;
    if (outcome.answer) {
        attachment.kind = outcome.answer->attachment_kind;
        attachment.status = "ok";
        attachment.report_json = outcome.answer->report_json;
        attachment.report_md = outcome.answer->report_md;
        attachment.summary = quarn_plugins::tool_plugins_job::summary(outcome.answer->summary);
    } else {
        const auto [reply_code, attachment_code] =
            quarn_plugins::tool_plugins_job::classify(outcome.answer.error());
        attachment.kind = declared_kind(*plugin);
        attachment.status = "failed";
        attachment.error = quarn_library::track_attachments::AttachmentError{
            attachment_code, outcome.answer.error().display()};
        failure = typed(reply_code, outcome.answer.error().display());
    }
    attachment.created_at = quarn_json::Finite::or_zero(quarn_library::store::system_now());

    // A failed run never replaces a successful record of the same audio (the store sees to it).
    auto recording = store->record(attachment);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(typed("io", recorded.error().display()));
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return attachment;
}

std::expected<std::string, std::string> field(const quarn_json::Value& value,
                                              std::string_view name) {
    if (const auto* object = value.if_object()) {
        const auto* member = object->if_contains(name);
        if (member && member->is_string()) return std::string(member->get_string());
    }
    return std::unexpected(typed("bad_args", std::string(name) + " is required"));
}

std::expected<void, quarn_core::registry::RegistryError>
register_tool_plugins(quarn_core::registry::Registry& registry, ToolPlugins plugins,
                      LibraryPtr library) {
    if (auto r = registry.register_handler(
            "tool-plugins:list",
            [plugins](CallContext ctx, Args) { return list_channel(plugins, std::move(ctx)); });
        !r)
        return r;
    if (!library) return {};
    if (auto r = registry.register_handler(
            "tool-plugins:analyze",
            [plugins, library](CallContext ctx, Args args) {
                return analyze_channel(plugins, library, std::move(ctx), std::move(args));
            });
        !r)
        return r;
    return registry.register_handler("track:attachments", [plugins](CallContext ctx, Args args) {
        return attachments_channel(plugins, std::move(ctx), std::move(args));
    });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    LibraryPtr library = deps.track_library ? deps.track_library->library : nullptr;
    return register_tool_plugins(registry, ToolPlugins::system(deps.data_dir), std::move(library));
}

} // namespace quarn_core::wiring::tool_plugins
