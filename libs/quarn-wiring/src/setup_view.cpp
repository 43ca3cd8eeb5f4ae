#include "quarn_core/wiring/setup_view.hpp"

#include "quarn_core/wiring/boot_store.hpp"

#include "quarn_engine/defaults.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/recommend.hpp"
#include "quarn_log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarn_core::wiring::boot {

namespace {

constexpr std::string_view kTarget = "quarn_core::wiring::boot";

using quarn_hardware::probe::HardwareReport;

quarn_json::Value hardware_changed(const HardwareReport& report) {
    quarn_json::Object payload;
    payload["hardware"] = hardware_line(report);
    payload["recommendation"] = quarn_json::to_value(quarn_hardware::recommend::recommend(report));
    return payload;
}

// Probes once more and, only when the machine differs from the cached report, rewrites the cache
// and tells an open set-up screen.
boost::asio::awaitable<void> refresh(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts,
                                     quarn_core::events::EventBus events,
                                     quarn_hardware::cache::ReportCache cache, std::string key,
                                     HardwareReport cached) {
    auto probing = facts->host_facts();
    auto fresh = co_await std::move(probing);
    if (*fresh == cached) co_return;
    store_report(cache, key, *fresh);
    events.publish("setup:hardware-changed", hardware_changed(*fresh));
}

} // namespace

std::string hardware_line(const HardwareReport& report) {
    auto line = quarn_hardware::probe::summarize_hardware(report);
    if (line.empty()) return "No graphics card detected";
    return line;
}

void store_report(const quarn_hardware::cache::ReportCache& cache, std::string_view key,
                  const HardwareReport& report) {
    if (auto stored = cache.store(key, report); !stored)
        quarn_log::warn(kTarget, "hardware report cache not written",
                        {{"error", quarn_json::Value(stored.error().message())},
                         {"path", quarn_json::Value(cache.path().string())}});
}

boost::asio::awaitable<HardwareReport> hardware_report(deps::SliceDeps deps) {
    if (auto probed = deps.host_facts->probed_report()) co_return *probed;
    const auto cache = quarn_hardware::cache::ReportCache::in_dir(deps.data_dir);
    const std::string key = quarn_hardware::cache::machine_key(*deps.host_facts->host());
    auto cached = cache.load(key);
    if (!cached) {
        auto probing = deps.host_facts->host_facts();
        auto report = co_await std::move(probing);
        store_report(cache, key, *report);
        co_return *report;
    }
    if (cache.begin_refresh()) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, refresh(deps.host_facts, deps.events, cache, key, *cached),
                              boost::asio::detached);
    }
    co_return std::move(*cached);
}

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
setup_view(deps::SliceDeps deps, quarn_storage::storage::Storage storage) {
    auto reading = hardware_report(deps);
    const HardwareReport report = co_await std::move(reading);
    auto store = plugin_store(deps, storage);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto listed = store->list_installed();
    if (!listed) co_return std::unexpected(listed.error().display());
    quarn_json::Array installed;
    for (const auto& plugin : *listed)
        if (plugin.active_version && !plugin.active_version->empty())
            installed.emplace_back(plugin.id);
    const quarn_engine::defaults::EngineDefaults defaults(deps.data_dir /
                                                          quarn_engine::defaults::kFileName);
    const auto chosen = defaults.default_engine_for("music.generate");

    quarn_json::Object view;
    view["hardware"] = hardware_line(report);
    view["recommendation"] = quarn_json::to_value(quarn_hardware::recommend::recommend(report));
    view["defaultEngine"] = chosen ? quarn_json::Value(*chosen) : quarn_json::Value(nullptr);
    view["installed"] = std::move(installed);
    co_return quarn_json::Value(std::move(view));
}

} // namespace quarn_core::wiring::boot
