#include "quarn_core/wiring/cloud_providers.hpp"

#include "agent_refusal.hpp"

#include "quarn_cloud/ipc.hpp"
#include "quarn_cloud/secret.hpp"

#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::cloud_providers {

namespace {

namespace asio = boost::asio;
namespace cp = quarn_contract::cloud_providers;
using quarn_cloud::CloudError;
using quarn_cloud::CloudResult;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using Snap = CloudResult<cp::CloudProvidersSnapshot>;

using SnapshotOperation =
    std::function<asio::awaitable<Snap>(const cloud::CloudHosts&, const Args&)>;

// The nine provider channels answer the snapshot marked with the re-entry flags.
std::expected<void, quarn_core::registry::RegistryError>
snapshot_channel(quarn_core::registry::Registry& registry, std::string_view name,
                 const cloud::Hosts& hosts, SnapshotOperation operation) {
    auto op = std::make_shared<SnapshotOperation>(std::move(operation));
    return channel(
        registry, name, hosts,
        [op](const cloud::CloudHosts& h, const Args& args) -> asio::awaitable<CloudResult<Value>> {
            auto run = (*op)(h, args);
            auto snapshot = co_await std::move(run);
            if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
            co_return co_await mark_reentry(*snapshot, *h.store);
        });
}

asio::awaitable<Snap> failed(CloudError error) {
    co_return std::unexpected(std::move(error));
}

template <class T> asio::awaitable<CloudResult<Value>> view(CloudResult<T> result) {
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return quarn_json::to_value(*result);
}

std::expected<void, quarn_core::registry::RegistryError>
provider_channels(quarn_core::registry::Registry& r, const cloud::Hosts& hosts) {
    using H = const cloud::CloudHosts&;
    using A = const Args&;
    const std::pair<std::string_view, SnapshotOperation> table[] = {
        {"cloud-providers:snapshot", [](H h, A) { return h.cloud->snapshot(); }},
        {"cloud-providers:save-key",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             auto key = quarn_cloud::ipc::api_key(a.at(1));
             if (!key) return failed(key.error());
             return h.cloud->save_key(*provider, std::move(*key));
         }},
        {"cloud-providers:remove-key",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             return h.cloud->remove_key(*provider);
         }},
        // A test is a registry fetch with the saved key: its success proves the key.
        {"cloud-providers:test",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             return h.cloud->refresh_models(*provider);
         }},
        {"cloud-providers:refresh-models",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             return h.cloud->refresh_models(*provider);
         }},
        {"cloud-providers:set-enabled",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             auto on = quarn_cloud::ipc::enabled(a.at(1));
             if (!on) return failed(on.error());
             return h.cloud->set_enabled(*provider, *on);
         }},
        {"cloud-providers:acknowledge-consent",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             return h.cloud->acknowledge_consent(*provider);
         }},
        {"cloud-providers:set-task",
         [](H h, A a) {
             auto provider = quarn_cloud::ipc::cloud_provider(a.at(0));
             if (!provider) return failed(provider.error());
             auto task = quarn_cloud::ipc::cloud_task(a.at(1));
             if (!task) return failed(task.error());
             auto on = quarn_cloud::ipc::enabled(a.at(2));
             if (!on) return failed(on.error());
             return h.cloud->set_task(*provider, *task, *on);
         }},
        {"cloud-providers:set-default",
         [](H h, A a) {
             auto task = quarn_cloud::ipc::cloud_task(a.at(0));
             if (!task) return failed(task.error());
             // A default is cleared by leaving the model out; null is refused, not a clear.
             const bool given = a.size() > 1;
             if (given && a.at(1).is_null())
                 return failed(CloudError::msg("invalid model selection"));
             auto model = quarn_cloud::ipc::model_id(given ? &a.at(1) : nullptr);
             if (!model) return failed(model.error());
             return h.cloud->set_default(*task, std::move(*model));
         }},
    };
    for (const auto& [name, op] : table)
        if (auto done = snapshot_channel(r, name, hosts, op); !done) return done;
    return {};
}

std::expected<void, quarn_core::registry::RegistryError>
local_channels(quarn_core::registry::Registry& r, const cloud::Hosts& hosts) {
    using H = const cloud::CloudHosts&;
    using A = const Args&;
    const std::pair<std::string_view, Operation> table[] = {
        {"local-model:snapshot",
         [](H h, A) -> asio::awaitable<CloudResult<Value>> {
             auto held = co_await h.local->load();
             co_return quarn_json::to_value(quarn_cloud::local::view(*held.settings));
         }},
        {"local-model:configure",
         [](H h, A a) -> asio::awaitable<CloudResult<Value>> {
             auto host = quarn_cloud::ipc::local_host(a.at(0));
             if (!host) co_return std::unexpected(host.error());
             auto port = quarn_cloud::local::valid_port(a.at(1));
             if (!port) co_return std::unexpected(port.error());
             co_return co_await view(co_await h.local->configure(*host, *port));
         }},
        {"local-model:set-enabled",
         [](H h, A a) -> asio::awaitable<CloudResult<Value>> {
             auto on = quarn_cloud::ipc::enabled(a.at(0));
             if (!on) co_return std::unexpected(on.error());
             co_return co_await view(co_await h.local->set_enabled(*on));
         }},
        {"local-model:test",
         [](H h, A) -> asio::awaitable<CloudResult<Value>> {
             co_return co_await view(co_await h.local->test());
         }},
    };
    for (const auto& [name, op] : table)
        if (auto done = channel(r, name, hosts, op); !done) return done;
    return {};
}

} // namespace

std::expected<void, quarn_core::registry::RegistryError>
channel(quarn_core::registry::Registry& registry, std::string_view name, const cloud::Hosts& hosts,
        Operation operation) {
    auto op = std::make_shared<Operation>(std::move(operation));
    return registry.register_handler(
        name, [hosts, op](CallContext ctx, Args args) -> asio::awaitable<HandlerResult> {
            // Keys and consent are the user's alone, whatever the server let through.
            if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
            if (!hosts) co_return std::unexpected(HandlerError(hosts.error()));
            auto run = (*op)(**hosts, args);
            auto result = co_await std::move(run);
            if (!result) co_return std::unexpected(HandlerError(result.error().display()));
            co_return std::move(*result);
        });
}

asio::awaitable<CloudResult<Value>> mark_reentry(const cp::CloudProvidersSnapshot& snapshot,
                                                 const quarn_cloud::store::CloudStore& store) {
    const Value file = co_await store.load_keys();
    const auto reentry = quarn_cloud::secret::parse_keys(file);
    Value out = quarn_json::to_value(snapshot);
    if (!out.is_object()) co_return std::unexpected(CloudError::msg("snapshot is not an object"));
    auto* providers = out.get_object().if_contains("providers");
    if (providers != nullptr && providers->is_array()) {
        for (Value& element : providers->get_array()) {
            if (!element.is_object()) continue;
            auto& o = element.get_object();
            const Value* id = o.if_contains("id");
            const Value* has_key = o.if_contains("hasKey");
            const std::string_view text = id != nullptr && id->is_string()
                                              ? std::string_view(id->get_string())
                                              : std::string_view();
            bool flagged = false;
            if (!(has_key != nullptr && has_key->is_bool() && has_key->get_bool()))
                for (const auto& [provider, value] : reentry)
                    if (quarn_json::EnumTags<cp::CloudProviderId>::tags[static_cast<std::size_t>(
                            provider)] == text)
                        flagged = true;
            o["keyNeedsReentry"] = flagged;
        }
    }
    co_return out;
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const cloud::Hosts& hosts) {
    if (auto done = provider_channels(registry, hosts); !done) return done;
    return local_channels(registry, hosts);
}

} // namespace quarn_core::wiring::cloud_providers
