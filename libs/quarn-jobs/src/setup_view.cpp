#include "quarn_jobs/setup_view.hpp"

#include "quarn_engine/defaults.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/recommend.hpp"
#include "quarn_log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarn_jobs::boot {

namespace {

// The log target the cache warning had in the wiring, kept so that log filters still find it.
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

boost::asio::awaitable<HardwareReport>
hardware_report(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts,
                quarn_core::events::EventBus events, std::filesystem::path data_dir) {
    if (auto probed = facts->probed_report()) co_return *probed;
    const auto cache = quarn_hardware::cache::ReportCache::in_dir(data_dir);
    const std::string key = quarn_hardware::cache::machine_key(*facts->host());
    auto cached = cache.load(key);
    if (!cached) {
        auto probing = facts->host_facts();
        auto report = co_await std::move(probing);
        store_report(cache, key, *report);
        co_return *report;
    }
    if (cache.begin_refresh()) {
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, refresh(facts, events, cache, key, *cached),
                              boost::asio::detached);
    }
    co_return std::move(*cached);
}

boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
setup_view(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts,
           quarn_core::events::EventBus events, std::filesystem::path data_dir,
           std::expected<quarn_plugins::paths::PluginStore, std::string> store) {
    auto reading = hardware_report(std::move(facts), std::move(events), data_dir);
    const HardwareReport report = co_await std::move(reading);
    if (!store) co_return std::unexpected(std::move(store.error()));
    auto listed = store->list_installed();
    if (!listed) co_return std::unexpected(listed.error().display());
    quarn_json::Array installed;
    for (const auto& plugin : *listed)
        if (plugin.active_version && !plugin.active_version->empty())
            installed.emplace_back(plugin.id);
    const quarn_engine::defaults::EngineDefaults defaults(data_dir /
                                                          quarn_engine::defaults::kFileName);
    const auto chosen = defaults.default_engine_for("music.generate");

    quarn_json::Object view;
    view["hardware"] = hardware_line(report);
    view["recommendation"] = quarn_json::to_value(quarn_hardware::recommend::recommend(report));
    view["defaultEngine"] = chosen ? quarn_json::Value(*chosen) : quarn_json::Value(nullptr);
    view["installed"] = std::move(installed);
    co_return quarn_json::Value(std::move(view));
}

} // namespace quarn_jobs::boot
