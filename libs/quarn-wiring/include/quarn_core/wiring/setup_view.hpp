#pragma once
// The set-up view: a line describing the machine's graphics hardware, the engine set-up
// recommended for it, the default engine for new songs and the installed packs. The report comes
// from this run's probe when there is one, else from the report cached on disk by an earlier run
// (refreshed once in the background, announcing "setup:hardware-changed" when the machine
// changed), else from a probe made now.
#include "quarn_core/wiring/deps.hpp"

#include "quarn_hardware/cache.hpp"
#include "quarn_hardware/probe.hpp"
#include "quarn_storage/storage.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace quarn_core::wiring::boot {

// The hardware summary, or "No graphics card detected" when it says nothing.
std::string hardware_line(const quarn_hardware::probe::HardwareReport& report);

// Writes the cache; a failure is only logged ("hardware report cache not written").
void store_report(const quarn_hardware::cache::ReportCache& cache, std::string_view key,
                  const quarn_hardware::probe::HardwareReport& report);

// The report to show now. Never fails. Arguments are taken by value: the coroutine may outlive
// the caller's temporaries.
boost::asio::awaitable<quarn_hardware::probe::HardwareReport> hardware_report(deps::SliceDeps deps);

// {"hardware", "recommendation", "defaultEngine", "installed"}, or the plug-in store's text.
boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
setup_view(deps::SliceDeps deps, quarn_storage::storage::Storage storage);

} // namespace quarn_core::wiring::boot
