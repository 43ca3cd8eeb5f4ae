#include "quarn_core/wiring/cloud.hpp"

#include "agent_refusal.hpp"

#include "quarn_core/host/seams.hpp"
#include "quarn_core/wiring/boot_store.hpp"
#include "quarn_core/wiring/cloud_providers.hpp"

#include "quarn_cloud/ipc.hpp"
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/secrets.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_sdk/manifest.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn_core::wiring::cloud {

namespace {

namespace asio = boost::asio;
namespace cp = quarn_contract::cloud_providers;
namespace ta = quarn_contract::text_assist;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

class LlmGpuHold final : public quarn_cloud::local_gpu::GpuHold {
public:
    explicit LlmGpuHold(quarn_sidecar::coordinator::llm::LlmHold hold) : hold_(std::move(hold)) {}

private:
    quarn_sidecar::coordinator::llm::LlmHold hold_;
};

template <class E> std::string_view tag(E value) {
    return quarn_json::EnumTags<E>::tags[static_cast<std::size_t>(value)];
}

ta::AssistTask task_of(const ta::AssistRequest& request) {
    return std::holds_alternative<ta::LyricsRequest>(request) ? ta::AssistTask::LyricsAssistance
                                                              : ta::AssistTask::SongIdeas;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

struct Progress {
    quarn_core::events::EventBus events;
    ta::AssistTask task;
    ta::TextProviderId provider;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

    void publish(std::string_view state) const {
        events.publish(kProgressTopic, quarn_json::Object{{"task", tag(task)},
                                                          {"provider", tag(provider)},
                                                          {"state", state},
                                                          {"elapsedMs", elapsed_ms(started)}});
    }

    // Runs until the request ends and cancels it; a request refused at once never reports.
    asio::awaitable<void> tick() const {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            timer.expires_after(kProgressEvery);
            co_await timer.async_wait(asio::use_awaitable);
            publish("writing");
        }
    }
};

using Handler =
    std::function<asio::awaitable<HandlerResult>(const Hosts&, const CallContext&, const Args&)>;

std::expected<void, quarn_core::registry::RegistryError>
text_channel(quarn_core::registry::Registry& registry, std::string_view name, const Hosts& hosts,
             Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    return registry.register_handler(
        name, [hosts, shared](CallContext ctx, Args args) -> asio::awaitable<HandlerResult> {
            if (auto refused = agent::refuse(ctx)) co_return std::unexpected(std::move(*refused));
            co_return co_await (*shared)(hosts, ctx, args);
        });
}

HandlerError error_of(const quarn_cloud::CloudError& error) {
    return HandlerError(error.display());
}

std::expected<void, quarn_core::registry::RegistryError>
text_channels(quarn_core::registry::Registry& registry, const Hosts& hosts,
              quarn_core::events::EventBus events) {
    // The argument is read before the bundle is looked at: a bad one reports its own error.
    auto options = [](const Hosts& hosts, const CallContext&,
                      const Args& args) -> asio::awaitable<HandlerResult> {
        auto task = quarn_cloud::ipc::assist_task(args.at(0));
        if (!task) co_return std::unexpected(error_of(task.error()));
        if (!hosts) co_return std::unexpected(HandlerError(hosts.error()));
        auto answer = co_await (*hosts)->text->options(*task);
        if (!answer) co_return std::unexpected(error_of(answer.error()));
        co_return quarn_json::to_value(*answer);
    };
    auto generate = [events](const Hosts& hosts, const CallContext&,
                             const Args& args) -> asio::awaitable<HandlerResult> {
        auto call = quarn_cloud::ipc::assist_request(args.at(0));
        if (!call) co_return std::unexpected(error_of(call.error()));
        if (!hosts) co_return std::unexpected(HandlerError(hosts.error()));
        const Progress progress{events, task_of(call->request), call->provider};
        using namespace asio::experimental::awaitable_operators;
        auto raced = co_await ((*hosts)->text->generate(std::move(*call)) || progress.tick());
        auto outcome = std::get<0>(std::move(raced));
        if (!outcome) {
            // The refusal of a second request leaves the running one's reports alone.
            if (outcome.error().display() != quarn_cloud::generate::kBusy)
                progress.publish("failed");
            co_return std::unexpected(error_of(outcome.error()));
        }
        progress.publish(std::holds_alternative<ta::AssistCancelled>(*outcome) ? "cancelled"
                                                                               : "done");
        co_return quarn_json::to_value(*outcome);
    };
    auto cancel = [](const Hosts& hosts, const CallContext&,
                     const Args& args) -> asio::awaitable<HandlerResult> {
        auto task = quarn_cloud::ipc::assist_task(args.at(0));
        if (!task) co_return std::unexpected(error_of(task.error()));
        if (!hosts) co_return std::unexpected(HandlerError(hosts.error()));
        (*hosts)->text->cancel(*task);
        co_return Value(nullptr);
    };
    if (auto r = text_channel(registry, "text-assist:options", hosts, options); !r) return r;
    if (auto r = text_channel(registry, "text-assist:generate", hosts, generate); !r) return r;
    return text_channel(registry, "text-assist:cancel", hosts, cancel);
}

} // namespace

std::set<cp::CloudProviderId> installed_adapters(const deps::SliceDeps& deps,
                                                 const quarn_storage::storage::Storage& storage) {
    std::set<cp::CloudProviderId> out;
    auto store = boot::plugin_store(deps, storage);
    if (!store) return out;
    auto listed = store->list_installed();
    if (!listed) return out;
    for (const auto& pack : *listed) {
        if (!pack.active_version) continue;
        const auto manifest = store->read_installed_manifest(pack.id, *pack.active_version);
        if (!manifest || !manifest->cloud_provider) continue;
        if (auto provider = quarn_cloud::host::adapter_provider(pack.id, tag(manifest->kind),
                                                                tag(manifest->cloud_provider->id)))
            out.insert(*provider);
    }
    return out;
}

Hosts cloud_hosts(const deps::SliceDeps& deps) {
    return cloud_hosts(deps, Overrides{});
}

Hosts cloud_hosts(const deps::SliceDeps& deps, Overrides overrides) {
    auto http =
        overrides.http ? std::move(overrides.http) : quarn_cloud::http::CloudHttpClient::create();
    if (!http) return std::unexpected(std::string(kNoClient));
    auto store = std::make_shared<quarn_cloud::store::FileCloudStore>(deps.data_dir);
    auto secrets = overrides.secrets ? std::move(overrides.secrets)
                                     : (deps.core_host ? deps.core_host->secrets() : nullptr);
    auto adapters = std::move(overrides.adapters);
    if (!adapters) {
        // A copy of the bundle as it is now (without these services), so nothing holds itself.
        adapters = [deps, storage = quarn_storage::storage::Storage::from_env(deps.data_dir)] {
            return installed_adapters(deps, storage);
        };
    }
    auto cloud = std::make_shared<quarn_cloud::host::CloudProviderHost>(
        store, quarn_core::host::secrets::Secrets::storage(std::move(secrets)), http,
        std::move(adapters), quarn_cloud::host::Clock{}, std::move(overrides.registries));
    auto local = std::make_shared<quarn_cloud::local::LocalModelHost>(
        std::make_shared<quarn_cloud::local::FileLocalStore>(deps.data_dir), http);
    auto text = std::make_shared<quarn_cloud::generate::TextAssist>(
        cloud, local, http, std::move(overrides.openrouter_chat));
    if (deps.queue_host)
        if (auto coordinator = deps.queue_host->coordinator())
            text->with_local_gpu(std::make_shared<CoordinatorGpu>(std::move(*coordinator)));
    return std::make_shared<const CloudHosts>(CloudHosts{
        std::move(http), std::move(cloud), std::move(store), std::move(local), std::move(text)});
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    const Hosts hosts = deps.cloud_hosts ? *deps.cloud_hosts : cloud_hosts(deps);
    if (auto r = cloud_providers::register_from(registry, hosts); !r) return r;
    return text_channels(registry, hosts, deps.events);
}

std::expected<std::unique_ptr<quarn_cloud::local_gpu::GpuHold>, std::string>
CoordinatorGpu::acquire(std::string label) {
    auto hold = coordinator_.begin_llm(std::move(label));
    if (!hold) return std::unexpected(hold.error().display());
    return std::make_unique<LlmGpuHold>(std::move(*hold));
}

} // namespace quarn_core::wiring::cloud

namespace quarn_core::wiring::deps {

SliceDeps SliceDeps::with_cloud_hosts() && {
    cloud_hosts = std::make_shared<const cloud::Hosts>(cloud::cloud_hosts(*this));
    return std::move(*this);
}

SliceDeps SliceDeps::with_cloud_hosts(CloudStubs stubs) && {
    // The stub is on loopback, so no proxy applies, and only its certificate is trusted.
    auto client = quarn_storage::http::client::HttpClient::with_builder([pem = stubs.ca_pem] {
        quarn_storage::http::client::ClientConfig config;
        config.ca_pem = pem;
        config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        return config;
    });
    if (!client) {
        cloud_hosts =
            std::make_shared<const cloud::Hosts>(std::unexpected(std::string(cloud::kNoClient)));
        return std::move(*this);
    }
    cloud::Overrides o;
    o.http = std::make_shared<quarn_cloud::http::CloudHttpClient>(std::move(*client));
    o.registries = {stubs.base, stubs.base};
    o.openrouter_chat = stubs.base + "/api/v1/chat/completions";
    cloud_hosts = std::make_shared<const cloud::Hosts>(cloud::cloud_hosts(*this, std::move(o)));
    return std::move(*this);
}

} // namespace quarn_core::wiring::deps
