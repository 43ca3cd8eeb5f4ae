#include "quarn_core/wiring/stems.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/agent_policy.hpp"
#include "quarn_core/wiring/stems_mix.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_stems/service.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace quarn_core::wiring::stems {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using quarn_stems::error::StemResult;
using quarn_stems::service::StemsService;
using Service = std::shared_ptr<StemsService>;

// One channel's work: the service and the call's first two arguments.
using Body = boost::asio::awaitable<StemResult<Value>> (*)(Service, Value, Value);

template <class T> StemResult<Value> as_value(StemResult<T> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return quarn_json::to_value(*result);
}

boost::asio::awaitable<StemResult<Value>> snapshot(Service service, Value, Value) {
    auto op = service->snapshot();
    co_return quarn_json::to_value(co_await std::move(op));
}

// The patch the settings screen sends: an object whose "backend", when given, names a back-end
// and whose "defaultProvider", when given, is a text or null. Anything else would change nothing
// (or clear the default) and still answer success.
std::optional<std::string_view> patch_fault(const Value& patch) {
    const auto* object = patch.if_object();
    if (!object) return "patch";
    if (const auto* backend = object->if_contains("backend");
        backend &&
        !(backend->is_string() && quarn_json::from_tag<quarn_contract::sdk_types::StemBackend>(
                                      std::string_view(backend->get_string()))))
        return "backend";
    if (const auto* provider = object->if_contains("defaultProvider");
        provider && !provider->is_string() && !provider->is_null())
        return "defaultProvider";
    return std::nullopt;
}

boost::asio::awaitable<StemResult<Value>> set_settings(Service service, Value patch, Value) {
    auto op = service->ipc_set_settings(std::move(patch));
    co_return as_value(co_await std::move(op));
}

boost::asio::awaitable<StemResult<Value>> track(Service service, Value track, Value) {
    auto op = service->ipc_track(std::move(track));
    co_return quarn_json::to_value(co_await std::move(op));
}

boost::asio::awaitable<StemResult<Value>> split(Service service, Value track, Value provider) {
    auto op = service->ipc_split(std::move(track), std::move(provider));
    co_return as_value(co_await std::move(op));
}

boost::asio::awaitable<StemResult<Value>> cancel(Service service, Value track, Value) {
    auto op = service->ipc_cancel(std::move(track));
    co_return as_value(co_await std::move(op));
}

boost::asio::awaitable<StemResult<Value>> remove(Service service, Value track, Value set) {
    auto op = service->ipc_remove(std::move(track), std::move(set));
    co_return as_value(co_await std::move(op));
}

struct Channel {
    std::string_view name;
    Body body;
    // The leading arguments that must be texts ("<name> is invalid" otherwise): read as the empty
    // text, a look-up or a cancel of no track would answer success. A split or a removal reads
    // any id that is not a text as the empty one, which names no track or set, and refuses it
    // with its own text.
    std::array<std::string_view, 2> ids{};
    // The first argument is a settings patch (`patch_fault`).
    bool patch = false;
};

constexpr Channel kChannels[] = {
    {"stems:snapshot", &snapshot},          {"stems:set-settings", &set_settings, {}, true},
    {"stems:track", &track, {"trackId"}},   {"stems:split", &split},
    {"stems:cancel", &cancel, {"trackId"}}, {"stems:remove", &remove},
};

// Every stem channel: the service from the slot on each call, the body, and the stems error's
// own text (no code in front) as the reply's error.
boost::asio::awaitable<HandlerResult> run(track_library::TrackLibrary library,
                                          std::filesystem::path data_dir, const Channel& channel,
                                          CallContext ctx, Args args) {
    for (std::size_t i = 0; i < channel.ids.size(); ++i)
        if (!channel.ids[i].empty() && !args.at(i).is_string())
            co_return std::unexpected(Args::invalid(channel.ids[i]));
    if (channel.patch)
        if (const auto fault = patch_fault(args.at(0)))
            co_return std::unexpected(Args::invalid(*fault));
    // An agent's split passes the write switch and spends its approval before the service.
    auto admit_op = agent_policy::admit(std::move(data_dir), ctx, std::move(args));
    auto admitted = co_await std::move(admit_op);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    args = std::move(admitted->args);
    const auto seam = library.stems_slot->get();
    Service service = seam ? seam->channels() : nullptr;
    if (!service) co_return std::unexpected(HandlerError(std::string(kNotInitialized)));
    auto op = channel.body(std::move(service), args.at(0), args.at(1));
    auto result = co_await std::move(op);
    if (!result) co_return std::unexpected(HandlerError(result.error().display()));
    co_return std::move(*result);
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.track_library) return {};
    const auto library = track_library::TrackLibrary::of_host(*deps.track_library);
    for (const auto& channel : kChannels) {
        auto registered =
            registry.register_handler(channel.name, [library, data_dir = deps.data_dir,
                                                     &channel](CallContext ctx, Args args) {
                return run(library, data_dir, channel, std::move(ctx), std::move(args));
            });
        if (!registered) return registered;
    }
    // "stems:mix" is the step's last channel.
    return stems_mix::register_from(registry, deps);
}

} // namespace quarn_core::wiring::stems
