#pragma once
// The set-up view: a line describing the machine's graphics hardware, the engine set-up
// recommended for it, the default engine for new songs and the installed packs. The report comes
// from this run's probe when there is one, else from the report cached on disk by an earlier run
// (refreshed once in the background, announcing "setup:hardware-changed" when the machine
// changed), else from a probe made now.
#include "quarn_core/events.hpp"

#include "quarn_hardware/cache.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_hardware/probe.hpp"
#include "quarn_json/value.hpp"
#include "quarn_plugins/paths.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quarn_jobs::boot {

// The hardware summary, or "No graphics card detected" when it says nothing.
std::string hardware_line(const quarn_hardware::probe::HardwareReport& report);

// Writes the cache; a failure is only logged ("hardware report cache not written").
void store_report(const quarn_hardware::cache::ReportCache& cache, std::string_view key,
                  const quarn_hardware::probe::HardwareReport& report);

// The report to show now, from the machine's facts, the report cached in `data_dir` and the bus
// that hears "setup:hardware-changed". Never fails. Arguments are taken by value: the coroutine
// may outlive the caller's temporaries.
boost::asio::awaitable<quarn_hardware::probe::HardwareReport>
hardware_report(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts,
                quarn_core::events::EventBus events, std::filesystem::path data_dir);

// {"hardware", "recommendation", "defaultEngine", "installed"}: the report, the packs with an
// active version in `store` (as the caller could open it: its text otherwise, answered after the
// report) and the default engine of "music.generate" in the data folder's engine defaults; or
// the plug-in store's text.
boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
setup_view(std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts,
           quarn_core::events::EventBus events, std::filesystem::path data_dir,
           std::expected<quarn_plugins::paths::PluginStore, std::string> store);

} // namespace quarn_jobs::boot
