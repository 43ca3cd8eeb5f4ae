#include "quarn_core/wiring/plugin_packs.hpp"

#include "quarn_core/call_time.hpp"
#include "quarn_core/host/sidecars.hpp"
#include "quarn_core/wiring/boot.hpp"

#include "quarn_contract/jsstr/value.hpp"
#include "quarn_plugins/channels.hpp"

namespace quarn_core::wiring::plugin_packs {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::ChannelHandler;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

std::string text_arg(const Args& args, std::size_t index) {
    return quarn_contract::jsstr::js_string(args.at(index));
}

// An install's identifier or version: a text as it is, null (or nothing) as the text "null",
// which no catalog holds, so the installer's own refusal answers. Anything else is refused with
// "<name> is invalid" before it is queued: as text it would be queued and kept in the install
// history under a name nobody asked for ("7", "[object Object]").
std::expected<std::string, HandlerError> install_text(const Args& args, std::size_t index,
                                                      std::string_view name) {
    auto text = args.opt<std::string>(index, name);
    if (!text) return std::unexpected(std::move(text.error()));
    return text->value_or("null");
}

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
        auto id = install_text(args, 0, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto version = install_text(args, 1, "version");
        if (!version) co_return std::unexpected(std::move(version.error()));
        auto shared = std::make_shared<quarn_plugins::PluginLifecycle>(std::move(*lifecycle));
        auto installing = quarn_plugins::channels::ipc_install(*s.install_queue, std::move(shared),
                                                               std::move(*id), std::move(*version),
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
        auto rolling = lifecycle->rollback_plugin(text_arg(args, 0));
        co_return reply(co_await std::move(rolling));
    };
}

ChannelHandler remove(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto removing = lifecycle->remove_plugin(text_arg(args, 0));
        auto removed = co_await std::move(removing);
        if (!removed) co_return std::unexpected(HandlerError(std::move(removed.error())));
        co_return Value(nullptr);
    };
}

ChannelHandler model_licenses(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto reading = quarn_plugins::channels::ipc_model_licenses(
            lifecycle->host(), lifecycle->licenses(), text_arg(args, 0), text_arg(args, 1));
        co_return reply(co_await std::move(reading));
    };
}

ChannelHandler acknowledge_model_license(LifecycleSource source) {
    return [source](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto lifecycle = source();
        if (!lifecycle) co_return std::unexpected(HandlerError(std::move(lifecycle.error())));
        auto acknowledging = quarn_plugins::channels::ipc_acknowledge_model_license(
            lifecycle->host(), lifecycle->licenses(), text_arg(args, 0), text_arg(args, 1),
            text_arg(args, 2), text_arg(args, 3));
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
