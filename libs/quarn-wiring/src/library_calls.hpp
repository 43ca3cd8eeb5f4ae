#pragma once
// What the playlist, workspace, section and persona channels share: the track-library handle
// each call receives, the renderer's String() of an id argument, the refusal of agent callers on
// channels that delete, and the registration of one channel.
#include "agent_refusal.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include "quarn_library/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_core::wiring::library::calls {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_core::registry::Registry;
using quarn_core::registry::RegistryError;
using Handle = std::shared_ptr<const quarn_core::host::TrackLibrary>;
using LibraryPtr = std::shared_ptr<quarn_library::service::Library>;
template <class T> using Reply = std::expected<T, HandlerError>;

// An id argument as the renderer's String() gives it (`track_library::renderer_text`): every
// channel here refuses an id that names nothing with its own text ("unknown playlist null").
inline std::string id_text(const Args& args, std::size_t index) {
    return track_library::renderer_text(args.at(index));
}

// Agents never reach these channels through the server's allow-list; the channels that destroy a
// user's work refuse an agent caller themselves as well.
inline std::optional<HandlerError> refuse_agent(const CallContext& ctx) {
    return agent::refuse(ctx);
}

// A facade result as a reply: the library error's display text unchanged.
template <class T> Reply<T> reply(quarn_library::error::Result<T> result) {
    if (!result) return std::unexpected(HandlerError::from(result.error()));
    return std::move(*result);
}

// Registers `body(library, ctx, args)` under `name`; each call works on its own copy of the
// handle, so the facade it reaches lives for the whole call.
template <class Body>
std::expected<void, RegistryError> on(Registry& registry, std::string_view name, Handle handle,
                                      Body body) {
    return registry.register_serialize(
        name, [handle = std::move(handle), body = std::move(body)](CallContext ctx, Args args) {
            Handle call = handle;
            return body(call->library, std::move(ctx), std::move(args));
        });
}

} // namespace quarn_core::wiring::library::calls
