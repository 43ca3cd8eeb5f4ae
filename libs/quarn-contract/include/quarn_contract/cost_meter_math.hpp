#pragma once
// The cost meter's arithmetic: engine seconds of a take, the cost of one take, and the
// millisecond bounds of a calendar month in the user's time zone.
#include "quarn_contract/cost_meter.hpp"
#include "quarn_contract/generation_record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quarn_contract::cost_meter_math {

using cost_meter::CostSettings;
using cost_meter::TakeCost;

// Engine seconds of a take from its generation record's timings: the sum of its phases'
// durations when it has phases, else finish minus start (both in milliseconds); 0 when that is
// not positive and finite.
double record_seconds(std::span<const double> phase_durations_ms, double started_at_ms,
                      double finished_at_ms);

// The same from a take's generation record: its phases' "durationMs", "startedAt" and
// "finishedAt".
double record_seconds(const generation_record::GenerationRecordV1& record);

// kWh = watts × seconds / 3,600,000; local cost = rate × kWh; the hosted estimate is the price
// of the chosen row, 0 when no row has the chosen id.
TakeCost take_cost(std::string_view track_id, std::string_view name, const CostSettings& settings,
                   double finished_at, double engine_seconds, double watts);

// A take of a month's summary as the track library shows it; the views hold while the summary
// is written.
struct TakeTimes {
    std::string_view track_id;
    std::string_view name;
    double finished_at = 0;
    double engine_seconds = 0;
};

// The JSON value of CostSummary::create over take_cost of each take, written straight from the
// takes: the same members in the same order and the same figures to the bit, without a record of
// each take made first. The takes are put in the summary's order in place.
quarn_json::Value summary_value(std::string_view month, const CostSettings& settings,
                                std::span<TakeTimes> takes, double watts);

// Days from 1970-01-01 to the first day of the month (1..12) in the proleptic Gregorian calendar.
// Meant for calendar years; years beyond ±10^15 overflow.
std::int64_t days_from_civil(std::int64_t year, std::uint32_t month);

// [start, end) in milliseconds of the month "YYYY-MM" whose midnights are in a zone that is
// `utc_offset_minutes` ahead of UTC (-840..840); nothing for any other text or offset.
std::optional<std::pair<std::int64_t, std::int64_t>>
month_bounds_ms(std::string_view month, std::int32_t utc_offset_minutes);

} // namespace quarn_contract::cost_meter_math
