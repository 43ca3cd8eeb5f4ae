#pragma once
// The library channels: listing and opening tracks, editing one track, folders, the prompt
// history and the shell actions answered on a direct call; then the curation channels. Every
// handler reads its arguments, calls one operation of the library facade through a fresh copy of
// the track-library handle, and answers the operation's record or the library's own error text.
// None publishes an event: the renderer updates itself from the replies.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quarn_core::wiring::library {

using RegisterResult = std::expected<void, quarn_core::registry::RegistryError>;
using Reply = boost::asio::awaitable<quarn_core::registry::HandlerResult>;
// A library handler: its own copy of the handle and the call's positional arguments.
using Handler = std::function<Reply(track_library::TrackLibrary, quarn_core::registry::Args)>;

// The answer of "library:reveal" and "library:dragOut" when they reach the Core directly rather
// than through the desktop shell, which alone can show or drag a file.
inline constexpr std::string_view kNativeRequired =
    "native_required: this call needs the desktop shell";

// The library channels in their fixed order, then the curation channels. Nothing without a
// track library in the bundle. The first refusal of the registry ends the registration.
RegisterResult register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

// Registers one channel: the handler receives a new copy of `handle` on every call. The handler
// writes its record to JSON itself, so the registry hands the value on as it is (a list of
// 10,000 rows is not copied once more).
RegisterResult on(quarn_core::registry::Registry& registry, std::string_view channel,
                  const track_library::TrackLibrary& handle, Handler handler);

// As `on`, for a channel that deletes for good: a caller with the agent token is refused.
RegisterResult on_owner_only(quarn_core::registry::Registry& registry, std::string_view channel,
                             const track_library::TrackLibrary& handle, Handler handler);

// The reply of a facade operation: its record as JSON, or the library error's display text.
template <class T>
quarn_core::registry::HandlerResult answer(const quarn_library::error::Result<T>& result) {
    if (!result)
        return std::unexpected(quarn_core::registry::HandlerError(result.error().display()));
    return quarn_json::to_value(*result);
}

} // namespace quarn_core::wiring::library
