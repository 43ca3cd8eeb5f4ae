#pragma once
// The cost meter's channels: its settings (kept by quarn_storage::cost_meter), the estimate of the
// machine's power draw shown beside them, and a month's summary of what local generation cost in
// electricity against a hosted generator's price.
#include "quarn_core/registry.hpp"
#include "quarn_core/wiring/deps.hpp"

#include "quarn_contract/cost_meter.hpp"
#include "quarn_hardware/probe.hpp"
#include "quarn_storage/cost_meter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace quarn_core::wiring::cost_meter {

using quarn_storage::cost_meter::CostStore;

struct PowerEstimate {
    double watts = 0;
    std::string basis;

    bool operator==(const PowerEstimate&) const = default;
};

// The power draw a report suggests: the largest NVIDIA card's memory picks 250, 350 or 450 W;
// Apple silicon 60 W; integrated graphics 90 W; another card 300 W; no card 120 W.
PowerEstimate estimate_watts(const quarn_hardware::probe::HardwareReport& report);

// The settings with the machine's estimate.
boost::asio::awaitable<quarn_contract::cost_meter::CostSettingsView>
view(const CostStore& store, quarn_hardware::host_facts::HostFacts& facts);

// A "cost:summary" request: the month "YYYY-MM" and the user's offset from UTC in minutes.
struct SummaryRequest {
    std::string month;
    std::int32_t utc_offset_minutes = 0;
};

// Both keys required, "utcOffsetMinutes" a whole number within 32 bits; other keys ignored.
std::optional<SummaryRequest> read_summary_request(const quarn_json::Value& value);

// "cost:settings", "cost:set-settings", and with the track library "cost:summary".
std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps);

} // namespace quarn_core::wiring::cost_meter
