#include "quarn_core/wiring/stems_mix.hpp"

#include "quarn_jobs/media_render.hpp"

#include "quarn_stems/mix/render.hpp"

#include <cmath>

namespace quarn_core::wiring::stems::mix {

namespace {

using quarn_contract::stem_mix::StemMixRequest;
using quarn_contract::stem_mix::StemMixResult;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_stems::mix::render::StemMixRender;
using Reply = std::expected<StemMixResult, HandlerError>;
namespace render = quarn_jobs::media_render;

HandlerError fail(std::string text) {
    return HandlerError(std::move(text));
}

// Renders the mix into the temporary file on the blocking pool and reads it back; the file is
// gone afterwards.
boost::asio::awaitable<render::Outcome<std::pair<StemMixRender, render::Bytes>>>
render_to_bytes(render::fs::path folder, StemMixRequest request,
                quarn_library::render_temp::Reservation temporary) {
    auto file = temporary.file;
    return render::render_into(
        std::move(temporary), [folder, request, file]() -> render::Outcome<StemMixRender> {
            auto made = quarn_stems::mix::render::render_stem_mix(
                folder, request.track_id, request.set_id, request.channels, file);
            if (!made) return std::unexpected(made.error().display());
            return std::move(*made);
        });
}

boost::asio::awaitable<Reply> call(render::Handle handle, Args args) {
    auto request = quarn_json::from_value<StemMixRequest>(args.at(0));
    if (!request) co_return std::unexpected(fail(std::string(kInvalidRequest)));
    auto mixing = mix_to_library(std::move(handle), std::move(*request));
    co_return co_await std::move(mixing);
}

} // namespace

boost::asio::awaitable<Reply> mix_to_library(render::Handle handle, StemMixRequest request) {
    const render::LibraryPtr library = handle->library;
    // The library's start-up recovery sweeps leftover temporaries; it has run before a new one is
    // named.
    auto opening = library->store();
    co_await std::move(opening);

    auto preparing = render::prepare(library, request.track_id,
                                     {.source = false, .audio = false, .reserve = "stem-mix"});
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return std::unexpected(fail(std::move(prepared.error())));
    auto rendering = render_to_bytes(prepared->folder, request, std::move(*prepared->temporary));
    auto rendered = co_await std::move(rendering);
    if (!rendered) co_return std::unexpected(fail(std::move(rendered.error())));
    auto& [made, bytes] = *rendered;

    auto facts = render::facts(bytes);
    if (!facts) co_return std::unexpected(fail(std::move(facts.error())));

    auto reading = render::source(library, request.track_id);
    auto source = co_await std::move(reading);
    if (!source) co_return std::unexpected(fail(std::move(source.error())));

    quarn_library::lineage::TrackLineage lineage;
    lineage.parent_id = made.parent_id;
    lineage.operation = made.operation;
    lineage.source_sha256 = made.source_sha256;
    lineage.request = std::move(made.request);

    auto adding = render::add_derived(library, std::move(*source), std::move(lineage),
                                      std::move(bytes), std::move(*facts));
    auto added = co_await std::move(adding);
    if (!added) co_return std::unexpected(fail(std::move(added.error())));
    std::optional<double> peak;
    if (std::isfinite(made.peak_db)) peak = made.peak_db;
    co_return StemMixResult{added->id, added->file_path, peak};
}

std::expected<void, quarn_core::registry::RegistryError>
register_channel(quarn_core::registry::Registry& registry, render::Handle handle) {
    return registry.register_serialize("stems:mix",
                                       [handle = std::move(handle)](CallContext, Args args) {
                                           return call(handle, std::move(args));
                                       });
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    return register_channel(registry, deps.track_library);
}

} // namespace quarn_core::wiring::stems::mix
