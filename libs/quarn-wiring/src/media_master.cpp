#include "quarn_core/wiring/media_master.hpp"

#include "quarn_jobs/media_render.hpp"

#include "quarn_json/value.hpp"

namespace quarn_core::wiring::media_master {

namespace {

using quarn_contract::master::MasterPreset;
using quarn_contract::master::MasterReport;
using quarn_contract::master::MasterRequest;
using quarn_contract::master::MasterResult;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using Reply = std::expected<MasterResult, HandlerError>;
namespace render = quarn_jobs::media_render;

std::string_view preset_name(MasterPreset preset) {
    return quarn_json::EnumTags<MasterPreset>::tags[static_cast<std::size_t>(preset)];
}

HandlerError fail(std::string text) {
    return HandlerError(std::move(text));
}

// Masters the source into the temporary file and reads it back; the file is gone afterwards.
boost::asio::awaitable<render::Outcome<std::pair<MasterReport, render::Bytes>>>
render_to_bytes(render::fs::path audio, quarn_library::render_temp::Reservation temporary,
                MasterPreset preset) {
    const auto target = settings(preset);
    auto file = temporary.file;
    return render::render_into(std::move(temporary),
                               [audio, file, target]() -> render::Outcome<MasterReport> {
                                   auto report = quarn_media::master::master_file(
                                       audio, file, target.target_lufs, target.ceiling_dbtp);
                                   if (!report) return std::unexpected(coded(report.error()));
                                   return std::move(*report);
                               });
}

} // namespace

quarn_contract::master::MasterSettings settings(MasterPreset preset) {
    switch (preset) {
    case MasterPreset::Club:
        return {-9, -1};
    case MasterPreset::Podcast:
        return {-16, -1};
    case MasterPreset::Streaming:
        break;
    }
    return {-14, -1};
}

std::string coded(const quarn_media::master::MasterError& error) {
    std::string out(error.code);
    out += ": ";
    out += error.message;
    return out;
}

boost::asio::awaitable<Reply> master_to_library(render::Handle handle, MasterRequest request) {
    const render::LibraryPtr library = handle->library;

    auto preparing = render::prepare(library, request.track_id, {.reserve = "master"});
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(fail(std::move(prepared.error())));
    auto rendering = render_to_bytes(std::move(*prepared->audio), std::move(*prepared->temporary),
                                     request.preset);
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(fail(std::move(rendered.error())));
    auto& [report, bytes] = *rendered;

    auto facts = render::facts(bytes);
    if (!facts) co_return std::unexpected(fail(std::move(facts.error())));

    quarn_json::Object lineage_request;
    lineage_request.emplace("preset", quarn_json::String(preset_name(request.preset)));
    quarn_library::lineage::TrackLineage lineage;
    lineage.parent_id = request.track_id;
    lineage.operation = "master";
    lineage.source_sha256 = std::move(*prepared->digest);
    lineage.request = quarn_json::Value(std::move(lineage_request));

    auto adding = render::add_derived(library, std::move(*prepared->source), std::move(lineage),
                                      std::move(bytes), std::move(*facts));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(fail(std::move(added.error())));
    co_return MasterResult{added->id, added->file_path, std::move(report)};
}

namespace {

boost::asio::awaitable<Reply> call(render::Handle handle, Args args) {
    auto request = quarn_json::from_value<MasterRequest>(args.at(0));
    if (!request) co_return std::unexpected(fail(std::string(kInvalidRequest)));
    auto mastering = master_to_library(std::move(handle), std::move(*request));
    co_return co_await std::move(mastering);
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    return registry.register_serialize("media:master",
                                       [handle = deps.track_library](CallContext, Args args) {
                                           return call(handle, std::move(args));
                                       });
}

} // namespace quarn_core::wiring::media_master
