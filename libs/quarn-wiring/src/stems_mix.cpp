#include "quarn_core/wiring/stems_mix.hpp"

#include "quarn_jobs/render_jobs.hpp"

namespace quarn_core::wiring::stems::mix {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using Handle = std::shared_ptr<const quarn_core::host::TrackLibrary>;
using Reply = std::expected<quarn_contract::stem_mix::StemMixResult, HandlerError>;

boost::asio::awaitable<Reply> call(Handle handle, Args args) {
    auto request = quarn_json::from_value<quarn_contract::stem_mix::StemMixRequest>(args.at(0));
    if (!request) co_return std::unexpected(HandlerError(std::string(kInvalidRequest)));
    auto mixing = quarn_jobs::render_jobs::stem_mix::to_library(handle->library, *request);
    auto mixed = co_await std::move(mixing);
    if (!mixed) co_return std::unexpected(HandlerError(std::move(mixed.error())));
    co_return std::move(*mixed);
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_channel(quarn_core::registry::Registry& registry, Handle handle) {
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
