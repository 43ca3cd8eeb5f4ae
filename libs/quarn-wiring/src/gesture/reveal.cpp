#include "quarn_core/wiring/gesture/reveal.hpp"

#include "dialog_support.hpp"

#include "quarn_adapters/proof.hpp"
#include "quarn_core/wiring/gesture/attachment.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/boot.hpp"
#include "quarn_core/wiring/feedback.hpp"
#include "quarn_core/wiring/track_library.hpp"
#include "quarn_jobs/diagnostics_facts.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/probe.hpp"
#include "quarn_library/service.hpp"
#include "quarn_log/log.hpp"
#include "quarn_storage/endpoints.hpp"
#include "quarn_storage/feedback.hpp"

namespace quarn_core::wiring::gesture::reveal {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quarn_core::wiring::gesture";

using dialogs::detail::arg;

// An id argument as the renderer's String() gives it, for the reveals whose look-up refuses an id
// that names nothing with its own text ("unknown track null", "adapter identity is invalid").
std::string arg_text(const quarn_json::Array& args, std::size_t i) {
    return track_library::renderer_text(arg(args, i));
}

} // namespace

std::expected<LibraryHandle, quarn_json::Value> library(const Ctx& ctx) {
    const auto& handle = ctx.deps.track_library;
    if (!handle || !handle->library) return std::unexpected(no_library());
    return handle;
}

std::expected<std::shared_ptr<quarn_core::host::seams::StemService>, quarn_json::Value>
stems(const Ctx& ctx) {
    auto handle = library(ctx);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto service = (*handle)->stems->get();
    if (!service) return std::unexpected(failed("stems are not initialized"));
    return service;
}

boost::asio::awaitable<std::expected<fs::path, quarn_json::Value>> audio_file(Ctx ctx,
                                                                              std::string id) {
    auto handle = library(ctx);
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    auto lib = (*handle)->library;
    auto op = lib->track_audio_file(std::move(id));
    auto path = co_await std::move(op);
    if (!path) co_return std::unexpected(failed_from(path.error()));
    co_return std::move(*path);
}

boost::asio::awaitable<Planned> library_reveal(Ctx ctx, quarn_json::Array args) {
    auto op = audio_file(ctx, arg_text(args, 0));
    auto path = co_await std::move(op);
    if (!path) co_return Planned::answer(std::move(path.error()));
    co_return Planned::gesture(Kind::Reveal, path_spec(*path));
}

// A track the library does not list is dragged as nothing, so the id must be a text: as "null", a
// call without one would answer success too.
boost::asio::awaitable<Planned> library_drag_out(Ctx ctx, quarn_json::Array args) {
    const auto& given = arg(args, 0);
    if (!given.is_string()) co_return Planned::answer(failed("id is invalid"));
    const std::string id(given.get_string());
    auto handle = library(ctx);
    if (!handle) co_return Planned::answer(std::move(handle.error()));
    auto lib = (*handle)->library;
    auto list = lib->list_tracks();
    auto rows = co_await std::move(list);
    if (!rows) co_return Planned::answer(failed_from(rows.error()));
    const bool listed =
        std::any_of(rows->begin(), rows->end(), [&](const auto& row) { return row.id == id; });
    // Dragging a track the library no longer lists is quietly nothing, not an error.
    if (!listed) co_return Planned::answer(ok(nullptr));
    auto op = audio_file(ctx, id);
    auto path = co_await std::move(op);
    if (!path) co_return Planned::answer(std::move(path.error()));
    co_return Planned::gesture(Kind::Drag, path_spec(*path));
}

namespace {

boost::asio::awaitable<Planned> stem_file(Ctx ctx, Kind kind, quarn_json::Array args) {
    std::string role;
    if (const auto& r = arg(args, 2); r.is_string()) role = std::string(r.get_string());
    auto service = stems(ctx);
    if (!service) co_return Planned::answer(std::move(service.error()));
    auto op = (*service)->resolve_file(dialogs::detail::stem_text(arg(args, 0)),
                                       dialogs::detail::stem_text(arg(args, 1)), std::move(role));
    auto path = co_await std::move(op);
    if (!path) co_return Planned::answer(failed(path.error()));
    co_return Planned::gesture(kind, path_spec(*path));
}

} // namespace

boost::asio::awaitable<Planned> plan_adapter_reveal(Ctx ctx, quarn_json::Array args) {
    auto open_op = dialogs::detail::adapter_library(ctx);
    auto opened = co_await std::move(open_op);
    if (!opened) co_return Planned::answer(std::move(opened.error()));
    auto reveal_op = opened->reveal_location(arg_text(args, 0));
    auto path = co_await std::move(reveal_op);
    if (!path) co_return Planned::answer(failed_from(path.error()));
    co_return Planned::gesture(Kind::Reveal, path_spec(*path));
}

boost::asio::awaitable<Planned> plan_stems_reveal(Ctx ctx, quarn_json::Array args) {
    auto op = stem_file(std::move(ctx), Kind::Reveal, std::move(args));
    co_return co_await std::move(op);
}

boost::asio::awaitable<Planned> plan_stems_drag_out(Ctx ctx, quarn_json::Array args) {
    auto op = stem_file(std::move(ctx), Kind::Drag, std::move(args));
    co_return co_await std::move(op);
}

boost::asio::awaitable<Planned> plan_proof_reveal(Ctx ctx, quarn_json::Array args) {
    auto storage = ctx.storage;
    auto heavy_op = quarn_async::run_blocking([storage] { return storage.heavy_data_root(); });
    auto heavy = co_await std::move(heavy_op);
    if (!heavy) co_return Planned::answer(failed_from(heavy.error()));
    // The one rule of the proof run: the id becomes a path component, and only hexadecimal
    // digits and "-" can never leave the root.
    auto path = quarn_adapters::proof::proof_audio_reveal_path(*heavy, arg_text(args, 0));
    if (!path) co_return Planned::answer(failed_from(path.error()));
    co_return Planned::gesture(Kind::Reveal, path_spec(*path));
}

// ---- feedback ---------------------------------------------------------------------------------

boost::asio::awaitable<Planned> feedback(Ctx ctx, quarn_json::Array args) {
    namespace fb = quarn_storage::feedback;
    const auto& kind_arg = arg(args, 0);
    if (!kind_arg.is_string()) co_return Planned::answer(failed("unknown feedback kind"));
    auto kind = fb::parse_kind(kind_arg.get_string());
    if (!kind) co_return Planned::answer(failed("unknown feedback kind"));
    std::optional<std::string> reference;
    if (const auto& attach = arg(args, 1); attach.is_bool() && attach.get_bool()) {
        auto deps = ctx.deps;
        auto ref_op = quarn_async::run_blocking(
            [deps] { return quarn_core::wiring::feedback::last_diag_ref(deps); });
        reference = co_await std::move(ref_op);
    }
    const bool diag_attached = reference.has_value();

    fb::FeedbackContext context;
    context.version = ctx.deps.identity.version;
    context.diagnostics_reference = std::move(reference);
    context.build = quarn_storage::endpoints::Endpoints::process_env().build_kind();
    const std::string platform(boot::build_platform());
    auto release_op =
        quarn_async::run_blocking([] { return quarn_jobs::diagnostics::os_release(); });
    const std::string release = co_await std::move(release_op);
    context.os = fb::os_label(platform, release);

    fb::SystemLineInput input;
    input.os_name = platform;
    input.os_version = release;
    if (ctx.deps.host_facts) {
        auto facts = ctx.deps.host_facts;
        auto facts_op = facts->host_facts();
        auto report = co_await std::move(facts_op);
        if (report) {
            input.arch = report->arch;
            if (report->rosetta) input.arch += " (Rosetta 2)";
            input.gpu_summary = quarn_hardware::probe::summarize_hardware(*report);
            input.cpu_model = report->cpu;
            input.memory_mib = static_cast<double>(report->memory_mb);
        }
    }
    context.system_line = fb::system_line(input);

    auto url = fb::feedback_url(*kind, context);
    if (!url) co_return Planned::answer(failed_from(url.error()));
    quarn_json::Object spec;
    spec.emplace("url", *url);
    co_return Planned::gesture(
        Kind::OpenUrl, quarn_json::Value(std::move(spec)),
        channels::Work{channels::Work::Feedback{std::string(fb::kind_name(*kind)), diag_attached}});
}

quarn_json::Value feedback_opened(std::string_view label, bool diag_attached) {
    quarn_log::info(kTarget, "feedback form opened",
                    {{"kind", quarn_json::Value(label)}, {"diag_attached", diag_attached}});
    quarn_json::Object data;
    data.emplace("diagAttached", diag_attached);
    return ok(quarn_json::Value(std::move(data)));
}

} // namespace quarn_core::wiring::gesture::reveal

namespace quarn_core::wiring::gesture::export_reveal {

Planned plan(const Ctx& ctx) {
    auto folder = last_folder(ctx.deps.data_dir);
    std::error_code ec;
    if (folder && !std::filesystem::is_directory(*folder, ec)) folder.reset();
    if (!folder) return Planned::answer(failed("no hand-off folder to show"));
    return Planned::gesture(Kind::Reveal, path_spec(*folder));
}

} // namespace quarn_core::wiring::gesture::export_reveal
