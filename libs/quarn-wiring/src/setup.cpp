#include "quarn_core/wiring/setup.hpp"

#include "quarn_core/wiring/boot_store.hpp"

#include "quarn_jobs/setup_view.hpp"

#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/recommend.hpp"

#include <set>

namespace quarn_core::wiring::setup {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

constexpr std::string_view kOperation = "music.generate";

} // namespace

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
reset_to_recommended(deps::SliceDeps deps, quarn_storage::storage::Storage storage,
                     quarn_engine::defaults::EngineDefaults defaults) {
    auto probing = deps.host_facts->host_facts();
    auto report = co_await std::move(probing);
    const auto recommendation = quarn_hardware::recommend::recommend(*report);

    auto store = boot::plugin_store(deps, storage);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto listed = store->list_installed();
    if (!listed) co_return std::unexpected(listed.error().display());
    std::set<std::string> installed;
    for (const auto& plugin : *listed)
        installed.insert(plugin.id);

    std::optional<std::string> chosen;
    if (recommendation.choice && installed.contains(recommendation.choice->engine_id))
        chosen = recommendation.choice->engine_id;
    if (auto set = defaults.set_default_engine(kOperation, chosen); !set)
        co_return std::unexpected(set.error().display());

    auto viewing = quarn_jobs::boot::setup_view(deps.host_facts, deps.events, deps.data_dir,
                                                boot::plugin_store(deps, storage));
    co_return co_await std::move(viewing);
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    // The queue host's engine registry reads the same file through the same shared defaults
    // state, so a change made here is what the registry picks next.
    auto defaults = std::make_shared<const quarn_engine::defaults::EngineDefaults>(
        deps.data_dir / quarn_engine::defaults::kFileName);
    auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
    return registry.register_handler(
        "setup:reset-to-recommended",
        [deps, storage, defaults](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
            auto resetting = reset_to_recommended(deps, storage, *defaults);
            auto reply = co_await std::move(resetting);
            if (!reply) co_return std::unexpected(HandlerError(std::move(reply.error())));
            co_return std::move(*reply);
        });
}

} // namespace quarn_core::wiring::setup
