#pragma once
// Records of the cost meter: its settings ("cost-meter.json") with the hosted-service price rows,
// the settings view, and the month's summary with one row per take. The arithmetic that fills the
// summary is in cost_meter_math.
#include "quarn_json/codec.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_contract::cost_meter {

using quarn_json::field;

// One price row of a hosted generation service.
struct SaasRate {
    std::string id;
    std::string label;
    double price_per_take = 0;
    std::string source;
    std::string as_of;

    static constexpr std::string_view json_name = "SaasRate";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("id", &SaasRate::id), field("label", &SaasRate::label),
                                  field("pricePerTake", &SaasRate::price_per_take),
                                  field("source", &SaasRate::source),
                                  field("asOf", &SaasRate::as_of)};
    }
};

// Reading checks only types; `validate` checks the limits.
struct CostSettings {
    std::optional<double> watts; // null when the user has not set a power draw
    double rate_per_kwh = 0;
    std::string currency;
    std::vector<SaasRate> saas_table;
    std::string saas_id;

    static constexpr std::string_view json_name = "CostSettings";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("watts", &CostSettings::watts).null_when_absent(),
                                  field("ratePerKwh", &CostSettings::rate_per_kwh),
                                  field("currency", &CostSettings::currency),
                                  field("saasTable", &CostSettings::saas_table),
                                  field("saasId", &CostSettings::saas_id)};
    }
};

// A built-in price row; built-in rows were all priced in the same month.
SaasRate rate(std::string_view id, std::string_view label, std::string_view source, double price);

// No power draw set, 0.15 per kWh in "$", the two built-in hosted-service rows, the first chosen.
CostSettings default_settings();

// The first limit that settings break, in the order `validate` checks them.
struct CostSettingsError {
    enum class Kind { Watts, RatePerKwh, Currency, TableSize, Row, ChosenRow };
    Kind kind = Kind::Watts;
    std::string row_label; // the offending row's label, for Row

    // "watts must be between 1 and 5000", …, "price row \"<label>\" is not valid", …
    std::string display() const;
};

std::expected<void, CostSettingsError> validate(const CostSettings& settings);

// The answer to "cost:settings".
struct CostSettingsView {
    CostSettings settings;
    double estimated_watts = 0;
    std::string estimate_basis;

    static constexpr std::string_view json_name = "CostSettingsView";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("settings", &CostSettingsView::settings),
                                  field("estimatedWatts", &CostSettingsView::estimated_watts),
                                  field("estimateBasis", &CostSettingsView::estimate_basis)};
    }
};

// One take of a month's summary.
struct TakeCost {
    std::string track_id;
    std::string name;
    double finished_at = 0; // milliseconds since the Unix epoch
    double engine_seconds = 0;
    double kwh = 0;
    double local_cost = 0;
    double saas_estimate = 0;

    static constexpr std::string_view json_name = "TakeCost";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("trackId", &TakeCost::track_id),
                                  field("name", &TakeCost::name),
                                  field("finishedAt", &TakeCost::finished_at),
                                  field("engineSeconds", &TakeCost::engine_seconds),
                                  field("kwh", &TakeCost::kwh),
                                  field("localCost", &TakeCost::local_cost),
                                  field("saasEstimate", &TakeCost::saas_estimate)};
    }
};

// The answer to "cost:summary".
struct CostSummary {
    std::string month;
    std::string currency;
    double watts = 0;
    double rate_per_kwh = 0;
    std::string saas_label;      // empty when the chosen id matches no row
    std::vector<TakeCost> takes; // newest first
    double engine_seconds = 0;
    double kwh = 0;
    double local_cost = 0;
    double saas_estimate = 0;
    double saved = 0; // negative when local generation cost more

    // Sorts the takes newest first (stably) and sums them; defined with the arithmetic in
    // cost_meter_math.
    static CostSummary create(std::string month, const CostSettings& settings,
                              std::vector<TakeCost> takes, double watts);

    static constexpr std::string_view json_name = "CostSummary";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("month", &CostSummary::month),
                                  field("currency", &CostSummary::currency),
                                  field("watts", &CostSummary::watts),
                                  field("ratePerKwh", &CostSummary::rate_per_kwh),
                                  field("saasLabel", &CostSummary::saas_label),
                                  field("takes", &CostSummary::takes),
                                  field("engineSeconds", &CostSummary::engine_seconds),
                                  field("kwh", &CostSummary::kwh),
                                  field("localCost", &CostSummary::local_cost),
                                  field("saasEstimate", &CostSummary::saas_estimate),
                                  field("saved", &CostSummary::saved)};
    }
};

} // namespace quarn_contract::cost_meter

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_contract::cost_meter::SaasRate);
QUARN_JSON_EXTERN_RECORD(quarn_contract::cost_meter::CostSettings);
