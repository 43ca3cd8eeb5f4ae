#include "quarn_core/wiring/planner.hpp"

#include "quarn_core/wiring/boot_store.hpp"

#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/nvidia.hpp"
#include "quarn_log/log.hpp"

#include <exception>

namespace quarn_core::wiring::engine {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_planner::planner::InstalledPack;
using quarn_planner::planner::PlannerFacts;

constexpr std::string_view kTarget = "quarn_core::wiring::engine";

boost::asio::awaitable<std::optional<std::uint64_t>> measure_free_disk(std::filesystem::path dir) {
    try {
        auto measuring = quarn_hardware::nvidia::free_disk_bytes(std::move(dir));
        co_return co_await std::move(measuring);
    } catch (const std::exception&) {
        // A measuring task that fails leaves the space unknown, as a failed query does.
        co_return std::nullopt;
    }
}

} // namespace

std::optional<std::uint64_t> free_disk_mb(std::optional<std::uint64_t> bytes) {
    if (!bytes) return std::nullopt;
    return *bytes >> 20;
}

std::optional<std::vector<InstalledPack>>
installed_packs(const deps::SliceDeps& deps, const quarn_storage::storage::Storage& storage) {
    auto warn = [](std::string error) {
        quarn_log::warn(kTarget, "planner: installed plugins could not be read",
                        {{"error", quarn_json::Value(error)}});
        return std::nullopt;
    };
    auto store = boot::plugin_store(deps, storage);
    if (!store) return warn(std::move(store.error()));
    auto listed = store->list_installed();
    if (!listed) return warn(listed.error().display());
    std::vector<InstalledPack> packs;
    for (auto& plugin : *listed) {
        if (!plugin.active_version || plugin.active_version->empty()) continue;
        packs.push_back(InstalledPack{std::move(plugin.id), std::move(*plugin.active_version)});
    }
    return packs;
}

boost::asio::awaitable<std::expected<PlannerFacts, std::string>>
planner_facts(deps::SliceDeps deps, quarn_storage::storage::Storage storage) {
    auto probing = deps.host_facts->host_facts();
    auto report = co_await std::move(probing);
    quarn_json::Value value;
    try {
        value = quarn_json::to_value(*report);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
    if (value.is_object()) {
        auto measuring = measure_free_disk(deps.data_dir);
        const auto mb = free_disk_mb(co_await std::move(measuring));
        value.get_object()["freeDiskMb"] = mb ? quarn_json::Value(*mb) : quarn_json::Value(nullptr);
    }
    auto facts = quarn_json::from_value<PlannerFacts>(value);
    if (!facts) co_return std::unexpected(facts.error().display());
    facts->installed = installed_packs(deps, storage);
    co_return std::move(*facts);
}

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
capabilities(deps::SliceDeps deps, quarn_storage::storage::Storage storage) {
    auto gathering = planner_facts(std::move(deps), std::move(storage));
    auto facts = co_await std::move(gathering);
    if (!facts) co_return std::unexpected(std::move(facts.error()));
    auto plan = quarn_planner::planner::plan(*facts);
    if (!plan) co_return std::unexpected(plan.error().display());
    quarn_json::Object reply;
    reply["facts"] = quarn_json::to_value(*facts);
    reply["plan"] = quarn_planner::planner::to_value(*plan);
    co_return quarn_json::Value(std::move(reply));
}

std::expected<void, quarn_core::registry::RegistryError>
register_planner(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto storage = quarn_storage::storage::Storage::from_env(deps.data_dir);
    return registry.register_handler(
        "planner:capabilities",
        [deps, storage](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
            auto answering = capabilities(deps, storage);
            auto reply = co_await std::move(answering);
            if (!reply) co_return std::unexpected(HandlerError(std::move(reply.error())));
            co_return std::move(*reply);
        });
}

} // namespace quarn_core::wiring::engine
