#include "quarn_core/wiring/plugin_packs.hpp"

#include "quarn_core/call_time.hpp"
#include "quarn_core/host/sidecars.hpp"
#include "quarn_core/wiring/boot.hpp"

#include "quarn_plugins/channels.hpp"

#include <array>

namespace quarn_core::wiring::plugin_packs {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::ChannelHandler;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

// The first arguments as the texts they must be, by name: a pack, version, model or revision
// given as anything else names nothing, and read as the renderer's String() ("7", "null",
// "[object Object]") it would reach the install queue's history or the acknowledgements as a pack
// no one asked for. Such a call is refused with "<name> is invalid" before anything is done.
template <std::size_t N>
std::expected<std::array<std::string, N>, HandlerError>
texts(const Args& args, const std::array<std::string_view, N>& names) {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto text = args.arg<std::string>(i, names[i]);
        if (!text || text->empty()) return std::unexpected(Args::invalid(names[i]));
        out[i] = std::move(*text);
    }
    return out;
}

constexpr std::array<std::string_view, 2> kPack{"id", "version"};

template <class T> HandlerResult reply(std::expected<T, std::string> result) {
    if (!result) return std::unexpected(HandlerError(std::move(result.error())));
    return quarn_json::to_value(*result);
}

// Publishes an install's progress as "plugins:install-progress", about ten times a second; the
// first report of each file and its last always go out.
quarn_plugins::install::ProgressCallback
progress_sink(quarn_core::events::EventBus events, quarn_core::progress::Throttle::Clock clock) {
    auto throttle = std::make_shared<quarn_core::progress::Throttle>(std::move(clock));
    return std::make_shared<
        const std::function<void(const quarn_contract::contract::InstallProgress&)>>(
        [events = std::move(events), throttle](const quarn_contract::contract::InstallProgress& p) {
            const bool file_done = p.total > 0 && p.received >= p.total;
            if (!throttle->admit(p.asset_index, file_done)) return;
            events.publish("plugins:install-progress", quarn_json::to_value(p));
        });
}

ChannelHandler install(Services s) {
    return [s](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = s.lifecycle();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto named = texts(args, kPack);
        if (!named) co_return std::unexpected(std::move(named.error()));
        auto& [id, version] = *named;
        auto shared = std::make_shared<quarn_plugins::PluginLifecycle>(std::move(*lifecycle));
        auto installing = quarn_plugins::channels::ipc_install(*s.install_queue, std::move(shared),
                                                               std::move(id), std::move(version),
                                                               progress_sink(s.events, s.clock));
        auto installed = co_await std::move(installing);
        if (!installed) co_return std::unexpected(HandlerError(std::move(installed.error().error)));
        co_return quarn_json::to_value(*installed);
    };
}

ChannelHandler rollback(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto named = texts(args, std::array<std::string_view, 1>{"id"});
        if (!named) co_return std::unexpected(std::move(named.error()));
        auto rolling = lifecycle->rollback_plugin(std::move((*named)[0]));
        co_return reply(co_await std::move(rolling));
    };
}

ChannelHandler remove(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        // Removing a pack that is not there succeeds, so the id must be a text: as "null", a call
        // without one would answer null having removed nothing.
        auto id = args.arg<std::string>(0, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto removing = lifecycle->remove_plugin(std::move(*id));
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(HandlerError(std::move(removed.error())));
        co_return Value(nullptr);
    };
}

ChannelHandler model_licenses(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto named = texts(args, kPack);
        if (!named) co_return std::unexpected(std::move(named.error()));
        auto& [id, version] = *named;
        auto reading = quarn_plugins::channels::ipc_model_licenses(
            lifecycle->host(), lifecycle->licenses(), std::move(id), std::move(version));
        co_return reply(co_await std::move(reading));
    };
}

ChannelHandler acknowledge_model_license(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto named =
            texts(args, std::array<std::string_view, 4>{"id", "version", "model", "revision"});
        if (!named) co_return std::unexpected(std::move(named.error()));
        auto& [id, version, model, revision] = *named;
        auto acknowledging = quarn_plugins::channels::ipc_acknowledge_model_license(
            lifecycle->host(), lifecycle->licenses(), std::move(id), std::move(version),
            std::move(model), std::move(revision));
        co_return reply(co_await std::move(acknowledging));
    };
}

ChannelHandler model_license_log(LifecycleSource source) {
    return [source](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        co_return quarn_json::to_value(
            quarn_plugins::channels::ipc_model_license_log(lifecycle->licenses()));
    };
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, Services s) {
    if (auto r = registry.register_handler("plugins:cancel-install",
                                           quarn_core::call_time::plugins_cancel_install(
                                               boot::install_queue_port(s.install_queue)));
        !r)
        return r;
    if (!s.lifecycle) return {};
    const std::pair<std::string_view, ChannelHandler> channels[] = {
        {"plugins:install", install(s)},
        {"plugins:rollback", rollback(s.lifecycle)},
        {"plugins:remove", remove(s.lifecycle)},
        {"plugins:model-licenses", model_licenses(s.lifecycle)},
        {"plugins:acknowledge-model-license", acknowledge_model_license(s.lifecycle)},
        {"plugins:model-license-log", model_license_log(s.lifecycle)},
    };
    for (const auto& [name, handler] : channels)
        if (auto r = registry.register_handler(name, handler); !r) return r;
    return {};
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    Services s{deps.install_queue, deps.events, nullptr};
    if (deps.queue_host && deps.core_host) {
        auto sidecars = std::make_shared<quarn_core::host::sidecars::HostSidecars>(deps.core_host);
        s.lifecycle = [sidecars, queue = deps.queue_host] {
            return sidecars->plugin_lifecycle(queue);
        };
    }
    return register_channels(registry, std::move(s));
}

} // namespace quarn_core::wiring::plugin_packs
