#include "quarn_contract/cost_meter_math.hpp"

#include "quarn_json/ascii.hpp"

#include "quarn_json/number.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <vector>

namespace quarn_contract::cost_meter_math {

namespace {

const cost_meter::SaasRate* chosen_row(const CostSettings& s) {
    for (const auto& r : s.saas_table)
        if (r.id == s.saas_id) return &r;
    return nullptr;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// What one take costs: kWh = watts × seconds / 3,600,000, and the local cost of that.
struct Figures {
    double kwh = 0;
    double local_cost = 0;
};

Figures figures(const CostSettings& settings, double engine_seconds, double watts) {
    const double kwh = (watts * engine_seconds) / 3'600'000;
    return {kwh, settings.rate_per_kwh * kwh};
}

// Newest first; the total order puts every double somewhere, NaN first.
constexpr auto kNewerFirst = [](double a, double b) { return std::strong_order(a, b) > 0; };

std::string_view saas_label(const CostSettings& settings) {
    const auto* row = chosen_row(settings);
    return row ? std::string_view(row->label) : std::string_view();
}

int number_of(std::string_view digits) {
    int v = 0;
    for (char c : digits)
        v = v * 10 + (c - '0');
    return v;
}

} // namespace

double record_seconds(std::span<const double> phase_durations_ms, double started_at_ms,
                      double finished_at_ms) {
    double ms = finished_at_ms - started_at_ms;
    if (!phase_durations_ms.empty()) {
        ms = 0;
        for (double d : phase_durations_ms)
            ms += d;
    }
    return (ms > 0 && std::isfinite(ms)) ? ms / 1000 : 0;
}

double record_seconds(const generation_record::GenerationRecordV1& record) {
    std::vector<double> durations;
    durations.reserve(record.phases.size());
    for (const auto& phase : record.phases)
        durations.push_back(phase.duration_ms);
    return record_seconds(durations, record.started_at, record.finished_at);
}

TakeCost take_cost(std::string_view track_id, std::string_view name, const CostSettings& settings,
                   double finished_at, double engine_seconds, double watts) {
    TakeCost t;
    t.track_id = std::string(track_id);
    t.name = std::string(name);
    t.finished_at = finished_at;
    t.engine_seconds = engine_seconds;
    const Figures f = figures(settings, engine_seconds, watts);
    t.kwh = f.kwh;
    t.local_cost = f.local_cost;
    const auto* row = chosen_row(settings);
    t.saas_estimate = row ? row->price_per_take : 0;
    return t;
}

std::int64_t days_from_civil(std::int64_t year, std::uint32_t month) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - 400 * era;
    const std::int64_t mp = (static_cast<std::int64_t>(month) + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5; // the first day of the month
    const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    return 146'097 * era + doe - 719'468;
}

std::optional<std::pair<std::int64_t, std::int64_t>>
month_bounds_ms(std::string_view month, std::int32_t utc_offset_minutes) {
    if (month.size() != 7 || month[4] != '-') return std::nullopt;
    const std::string_view year_text = month.substr(0, 4);
    const std::string_view month_text = month.substr(5, 2);
    if (!quarn_json::ascii::all_digits(year_text) || !quarn_json::ascii::all_digits(month_text))
        return std::nullopt;
    const std::int64_t year = number_of(year_text);
    const int m = number_of(month_text);
    if (m < 1 || m > 12) return std::nullopt;
    if (utc_offset_minutes < -840 || utc_offset_minutes > 840) return std::nullopt;

    const std::int64_t start_day = days_from_civil(year, static_cast<std::uint32_t>(m));
    const std::int64_t end_day = m == 12 ? days_from_civil(year + 1, 1)
                                         : days_from_civil(year, static_cast<std::uint32_t>(m + 1));
    const std::int64_t shift = static_cast<std::int64_t>(utc_offset_minutes) * 60'000;
    constexpr std::int64_t kDayMs = 86'400'000;
    return std::pair{start_day * kDayMs - shift, end_day * kDayMs - shift};
}

quarn_json::Value summary_value(std::string_view month, const CostSettings& settings,
                                std::span<TakeTimes> takes, double watts) {
    auto newer = [](const TakeTimes& a, const TakeTimes& b) {
        return kNewerFirst(a.finished_at, b.finished_at);
    };
    // The takes usually come in their order already; a stable sort would leave them as they are.
    if (!std::is_sorted(takes.begin(), takes.end(), newer))
        std::stable_sort(takes.begin(), takes.end(), newer);
    const auto* row = chosen_row(settings);
    const double saas = row ? row->price_per_take : 0;
    boost::json::array lines;
    lines.reserve(takes.size());
    double seconds = 0, kwh = 0, local = 0, estimate = 0;
    for (const TakeTimes& t : takes) {
        const Figures f = figures(settings, t.engine_seconds, watts);
        boost::json::object& line = lines.emplace_back(boost::json::object()).get_object();
        line.reserve(7);
        line.emplace("trackId", t.track_id);
        line.emplace("name", t.name);
        line.emplace("finishedAt", quarn_json::json_number(t.finished_at));
        line.emplace("engineSeconds", quarn_json::json_number(t.engine_seconds));
        line.emplace("kwh", quarn_json::json_number(f.kwh));
        line.emplace("localCost", quarn_json::json_number(f.local_cost));
        line.emplace("saasEstimate", quarn_json::json_number(saas));
        seconds += t.engine_seconds;
        kwh += f.kwh;
        local += f.local_cost;
        estimate += saas;
    }
    boost::json::object summary;
    summary.reserve(11);
    summary.emplace("month", month);
    summary.emplace("currency", settings.currency);
    summary.emplace("watts", quarn_json::json_number(watts));
    summary.emplace("ratePerKwh", quarn_json::json_number(settings.rate_per_kwh));
    summary.emplace("saasLabel", saas_label(settings));
    summary.emplace("takes", std::move(lines));
    summary.emplace("engineSeconds", quarn_json::json_number(seconds));
    summary.emplace("kwh", quarn_json::json_number(kwh));
    summary.emplace("localCost", quarn_json::json_number(local));
    summary.emplace("saasEstimate", quarn_json::json_number(estimate));
    summary.emplace("saved", quarn_json::json_number(estimate - local));
    return quarn_json::Value(std::move(summary));
}

} // namespace quarn_contract::cost_meter_math

namespace quarn_contract::cost_meter {

CostSummary CostSummary::create(std::string month, const CostSettings& settings,
                                std::vector<TakeCost> takes, double watts) {
    std::stable_sort(takes.begin(), takes.end(), [](const TakeCost& a, const TakeCost& b) {
        return cost_meter_math::kNewerFirst(a.finished_at, b.finished_at);
    });
    CostSummary s;
    s.month = std::move(month);
    s.currency = settings.currency;
    s.watts = watts;
    s.rate_per_kwh = settings.rate_per_kwh;
    s.saas_label = std::string(cost_meter_math::saas_label(settings));
    for (const auto& t : takes) {
        s.engine_seconds += t.engine_seconds;
        s.kwh += t.kwh;
        s.local_cost += t.local_cost;
        s.saas_estimate += t.saas_estimate;
    }
    s.saved = s.saas_estimate - s.local_cost;
    s.takes = std::move(takes);
    return s;
}

} // namespace quarn_contract::cost_meter
