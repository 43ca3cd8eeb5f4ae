#include "quarn_core/wiring/cost_meter.hpp"

#include "quarn_core/host/core_host.hpp"

#include "quarn_contract/cost_meter_math.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/provenance.hpp"
#include "quarn_library/service.hpp"

#include <algorithm>
#include <limits>

namespace quarn_core::wiring::cost_meter {

namespace {

using quarn_contract::cost_meter::CostSettings;
using quarn_contract::cost_meter::CostSettingsView;
using quarn_contract::cost_meter_math::TakeTimes;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_hardware::probe::GpuVendor;

constexpr std::string_view kInvalidMonth = "invalid_month: expected YYYY-MM";

HandlerError failure(std::string text) {
    return HandlerError(std::move(text));
}

boost::asio::awaitable<std::shared_ptr<const quarn_hardware::probe::HardwareReport>>
report_of(quarn_hardware::host_facts::HostFacts& facts) {
    auto probing = facts.host_facts();
    co_return co_await std::move(probing);
}

struct Shared {
    std::shared_ptr<CostStore> store;
    std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts;
    std::shared_ptr<const quarn_core::host::TrackLibrary> tracks;
};

boost::asio::awaitable<HandlerResult> summary(std::shared_ptr<Shared> s,
                                              std::optional<SummaryRequest> request) {
    if (!request) co_return std::unexpected(failure(std::string(kInvalidMonth)));
    const auto bounds = quarn_contract::cost_meter_math::month_bounds_ms(
        request->month, request->utc_offset_minutes);
    if (!bounds) co_return std::unexpected(failure(std::string(kInvalidMonth)));
    const auto [start, end] = *bounds;

    const CostSettings settings = s->store->load();
    double watts = 0;
    if (settings.watts) {
        watts = *settings.watts;
    } else {
        auto probing = report_of(*s->facts);
        auto report = co_await std::move(probing);
        watts = estimate_watts(*report).watts;
    }

    // Only the stored generation records are read, each once: a summary never rewrites a
    // track's files. The answer is written while the pass shows the records, without copies of
    // their texts.
    quarn_json::Value answer; // written by the visit, which a pass that succeeds makes once
    auto visit = [&](std::span<const quarn_library::provenance::GenerationTimesView> records) {
        std::vector<TakeTimes> takes;
        takes.reserve(records.size());
        for (const auto& record : records) {
            const double finished = record.finished_at;
            if (!(finished >= static_cast<double>(start) && finished < static_cast<double>(end)))
                continue;
            const double seconds = quarn_contract::cost_meter_math::record_seconds(
                record.phase_durations_ms, record.started_at, finished);
            takes.push_back({record.track_id, record.name, finished, seconds});
        }
        answer =
            quarn_contract::cost_meter_math::summary_value(request->month, settings, takes, watts);
    };
    auto reading = s->tracks->library->generation_times(visit);
    if (auto read = co_await std::move(reading); !read)
        co_return std::unexpected(HandlerError::from(read.error()));
    co_return std::move(answer);
}

} // namespace

PowerEstimate estimate_watts(const quarn_hardware::probe::HardwareReport& report) {
    std::optional<std::uint64_t> largest;
    for (const auto& gpu : report.gpus)
        if (gpu.vendor == GpuVendor::Nvidia && gpu.memory_mb)
            largest = std::max(largest.value_or(0), *gpu.memory_mb);
    if (largest) {
        const std::uint64_t m = *largest;
        const double watts = m < 12288 ? 250 : m < 20480 ? 350 : 450;
        return {watts, "NVIDIA card, " + std::to_string((m + 512) / 1024) + " GB"};
    }
    if (report.apple_unified() != nullptr) return {60, "Apple silicon"};
    if (!report.gpus.empty()) {
        if (report.gpus.front().unified_memory) return {90, "integrated graphics"};
        return {300, report.gpus.front().name + " graphics card"};
    }
    return {120, "processor only, no graphics card found"};
}

boost::asio::awaitable<CostSettingsView> view(const CostStore& store,
                                              quarn_hardware::host_facts::HostFacts& facts) {
    auto probing = report_of(facts);
    auto report = co_await std::move(probing);
    auto estimate = estimate_watts(*report);
    co_return CostSettingsView{store.load(), estimate.watts, std::move(estimate.basis)};
}

std::optional<SummaryRequest> read_summary_request(const quarn_json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    const auto* month = o.if_contains("month");
    const auto* offset = o.if_contains("utcOffsetMinutes");
    if (month == nullptr || !month->is_string() || offset == nullptr) return std::nullopt;
    std::int64_t minutes = 0;
    if (offset->is_int64()) {
        minutes = offset->get_int64();
    } else if (offset->is_uint64()) {
        if (offset->get_uint64() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
        minutes = static_cast<std::int64_t>(offset->get_uint64());
    } else {
        return std::nullopt;
    }
    if (minutes < std::numeric_limits<std::int32_t>::min() ||
        minutes > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return SummaryRequest{std::string(month->get_string()), static_cast<std::int32_t>(minutes)};
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto shared = std::make_shared<Shared>(
        Shared{std::make_shared<CostStore>(deps.data_dir / quarn_storage::cost_meter::kFileName),
               deps.host_facts, deps.track_library});

    auto settings = [shared](CallContext, Args) -> boost::asio::awaitable<HandlerResult> {
        auto viewing = view(*shared->store, *shared->facts);
        co_return quarn_json::to_value(co_await std::move(viewing));
    };
    if (auto r = registry.register_handler("cost:settings", settings); !r) return r;

    auto set_settings = [shared](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto read = quarn_json::from_value<CostSettings>(args.at(0));
        if (!read) co_return std::unexpected(failure("invalid_settings: not a settings object"));
        auto saving = shared->store->save(*read);
        if (auto saved = co_await std::move(saving); !saved)
            co_return std::unexpected(failure(std::move(saved.error())));
        auto viewing = view(*shared->store, *shared->facts);
        co_return quarn_json::to_value(co_await std::move(viewing));
    };
    if (auto r = registry.register_handler("cost:set-settings", set_settings); !r) return r;

    if (!deps.track_library || !deps.track_library->library) return {};
    auto summarize = [shared](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        auto summing = summary(shared, read_summary_request(args.at(0)));
        co_return co_await std::move(summing);
    };
    return registry.register_handler("cost:summary", summarize);
}

} // namespace quarn_core::wiring::cost_meter
