#include "quarn_core/wiring/gesture/attachment.hpp"

#include "quarn_core/wiring/gesture/reveal.hpp"

#include "quarn_core/host/core_host.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_library/identity.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/track_attachments.hpp"

#include <algorithm>

namespace quarn_core::wiring::gesture::attachment {

namespace fs = std::filesystem;

bool plugin_id_ok(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_';
    });
}

std::optional<std::pair<std::string, std::string>> split_id(std::string_view attachment_id) {
    const auto slash = attachment_id.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto plugin = attachment_id.substr(0, slash);
    const auto digest = attachment_id.substr(slash + 1);
    if (digest.size() != 64 ||
        !std::all_of(digest.begin(), digest.end(), quarn_json::ascii::is_hex_digit))
        return std::nullopt;
    if (!plugin_id_ok(plugin)) return std::nullopt;
    return std::pair{std::string(plugin), std::string(digest)};
}

quarn_json::Value refuse(std::string_view code, std::string_view detail) {
    std::string text = "tool_plugin_";
    text.append(code).append(": ").append(detail);
    return failed(text);
}

std::expected<fs::path, quarn_json::Value> contained(const fs::path& root, const fs::path& report) {
    using quarn_library::track_attachments::ReportRefusal;
    auto within = quarn_library::track_attachments::report_within(root, report);
    if (within) return std::move(*within);
    switch (within.error()) {
    case ReportRefusal::FolderGone:
        return std::unexpected(refuse("missing_report", "the attachment folder is gone"));
    case ReportRefusal::FileGone:
        return std::unexpected(refuse("missing_report", "the report file is gone"));
    case ReportRefusal::Outside:
        return std::unexpected(
            refuse("outside_store", "the report is outside the attachment folder"));
    case ReportRefusal::NotAFile:
        break;
    }
    return std::unexpected(refuse("missing_report", "the report is not a file"));
}

boost::asio::awaitable<Planned> plan(Ctx ctx, quarn_json::Array args) {
    std::string track_id;
    std::string attachment_id;
    if (!args.empty() && args[0].is_object()) {
        const auto& request = args[0].get_object();
        if (const auto* t = request.if_contains("trackId"); t && t->is_string())
            track_id = std::string(t->get_string());
        if (const auto* a = request.if_contains("attachmentId"); a && a->is_string())
            attachment_id = std::string(a->get_string());
    }
    if (!quarn_library::identity::is_track_id(track_id))
        co_return Planned::answer(refuse("bad_args", "trackId must be a track id"));
    const auto parts = split_id(attachment_id);
    if (!parts)
        co_return Planned::answer(refuse("bad_args", "attachmentId must be <pluginId>/<sha256>"));
    auto handle = reveal::library(ctx);
    if (!handle) co_return Planned::answer(std::move(handle.error()));
    auto lib = (*handle)->library;
    auto list = lib->list_tracks();
    auto rows = co_await std::move(list);
    if (!rows) co_return Planned::answer(refuse("io", rows.error().display()));
    if (std::none_of(rows->begin(), rows->end(),
                     [&](const auto& row) { return row.id == track_id; }))
        co_return Planned::answer(refuse("unknown_track", track_id));

    const auto store =
        quarn_library::track_attachments::TrackAttachmentStore::for_profile(ctx.deps.data_dir);
    auto listing = store.list(track_id);
    auto attachments = co_await std::move(listing);
    if (!attachments) co_return Planned::answer(refuse("io", attachments.error().display()));
    // The newest successful run of that plug-in on that content wins.
    const auto match = std::find_if(attachments->rbegin(), attachments->rend(), [&](const auto& a) {
        return a.is_ok() && a.track_id == track_id && a.plugin_id == parts->first &&
               quarn_json::ascii::iequals(a.content_sha256, parts->second);
    });
    if (match == attachments->rend())
        co_return Planned::answer(refuse("unknown_attachment", attachment_id));
    const auto& report = match->report_md ? match->report_md : match->report_json;
    if (!report) co_return Planned::answer(refuse("missing_report", attachment_id));

    const fs::path root = store.root() / track_id;
    const fs::path report_path(*report);
    auto op =
        quarn_async::run_blocking([root, report_path] { return contained(root, report_path); });
    auto path = co_await std::move(op);
    if (!path) co_return Planned::answer(std::move(path.error()));
    co_return Planned::gesture(Kind::Reveal, path_spec(*path));
}

} // namespace quarn_core::wiring::gesture::attachment
