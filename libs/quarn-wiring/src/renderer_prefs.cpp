#include "quarn_core/wiring/renderer_prefs.hpp"

#include "quarn_log/log.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/renderer_prefs.hpp"

namespace quarn_core::wiring::renderer_prefs {

namespace {

constexpr std::string_view kTarget = "quarn_core::wiring::renderer_prefs";

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using quarn_storage::renderer_prefs::RendererPrefsStore;

// One object, keys in byte order.
Value reply_map(const quarn_storage::renderer_prefs::StringValues& values) {
    quarn_json::Object o;
    for (const auto& [key, value] : values)
        o.emplace(key, value);
    return o;
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto store = std::make_shared<RendererPrefsStore>(
        deps.data_dir, quarn_storage::clock::system_unix_millis,
        [](std::string_view message) { quarn_log::warn(kTarget, message); });
    // Before any change of this run: a write killed mid-way left its temporary.
    quarn_storage::atomic::sweep_temporaries(store->path());
    auto get = [store](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto loading = store->load();
        const auto document = co_await std::move(loading);
        co_return reply_map(quarn_contract::renderer_prefs::string_values(document));
    };
    auto set = [store](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        const Value& key = args.at(0);
        if (!key.is_string()) co_return std::unexpected(HandlerError(std::string(kKeyInvalid)));
        const Value& value = args.at(1);
        std::optional<std::string> stored;
        if (value.is_string())
            stored = std::string(value.get_string());
        else if (!value.is_null())
            co_return std::unexpected(HandlerError(std::string(kValueInvalid)));
        auto setting = store->set(std::string(key.get_string()), std::move(stored));
        auto values = co_await std::move(setting);
        if (!values) co_return std::unexpected(HandlerError(values.error().display()));
        co_return reply_map(*values);
    };
    if (auto r = registry.register_handler("renderer-prefs:get", get); !r) return r;
    return registry.register_handler("renderer-prefs:set", set);
}

} // namespace quarn_core::wiring::renderer_prefs
