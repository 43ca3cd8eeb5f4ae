#include "quarn_core/wiring/media_master.hpp"

#include "quarn_jobs/render_jobs.hpp"

namespace quarn_core::wiring::media_master {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using Reply = std::expected<quarn_contract::master::MasterResult, HandlerError>;

boost::asio::awaitable<Reply> call(std::shared_ptr<const quarn_core::host::TrackLibrary> handle,
                                   Args args) {
    auto request = quarn_json::from_value<quarn_contract::master::MasterRequest>(args.at(0));
    if (!request) co_return std::unexpected(HandlerError(std::string(kInvalidRequest)));
    auto mastering = quarn_jobs::render_jobs::master::to_library(handle->library, *request);
    auto mastered = co_await std::move(mastering);
    if (!mastered) co_return std::unexpected(HandlerError(std::move(mastered.error())));
    co_return std::move(*mastered);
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
