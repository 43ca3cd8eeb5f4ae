#include "quarn_core/wiring/media_join.hpp"

#include "quarn_jobs/render_jobs.hpp"

namespace quarn_core::wiring::media_join {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using Reply = std::expected<quarn_contract::join::JoinResult, HandlerError>;

boost::asio::awaitable<Reply> call(std::shared_ptr<const quarn_core::host::TrackLibrary> handle,
                                   Args args) {
    auto request = quarn_json::from_value<quarn_contract::join::JoinRequest>(args.at(0));
    if (!request) co_return std::unexpected(HandlerError(std::string(kInvalidRequest)));
    auto joining = quarn_jobs::render_jobs::join::to_library(handle->library, *request);
    auto joined = co_await std::move(joining);
    if (!joined) co_return std::unexpected(HandlerError(std::move(joined.error())));
    co_return std::move(*joined);
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    return registry.register_serialize("media:join",
                                       [handle = deps.track_library](CallContext, Args args) {
                                           return call(handle, std::move(args));
                                       });
}

} // namespace quarn_core::wiring::media_join
