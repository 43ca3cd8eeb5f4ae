#include "quarn_contract/cost_meter.hpp"

#include "quarn_contract/unicode.hpp"

namespace quarn_contract::cost_meter {

namespace {

constexpr std::string_view kBuiltInAsOf = "2026-11";

bool within(std::string_view s, std::size_t max_chars) {
    return unicode::scalar_count(s) <= max_chars;
}

// Zero of either sign up to `max`; NaN and infinities fail.
bool amount_ok(double v, double max) {
    return v >= 0 && v <= max;
}

bool row_ok(const SaasRate& r) {
    return !unicode::is_blank(r.id) && within(r.id, 40) && !unicode::is_blank(r.label) &&
           within(r.label, 60) && within(r.source, 200) && within(r.as_of, 10) &&
           amount_ok(r.price_per_take, 100);
}

} // namespace

SaasRate rate(std::string_view id, std::string_view label, std::string_view source, double price) {
    return SaasRate{std::string(id), std::string(label), price, std::string(source),
                    std::string(kBuiltInAsOf)};
}

CostSettings default_settings() {
    CostSettings s;
    s.rate_per_kwh = 0.15;
    s.currency = "$";
    s.saas_table = {
        rate("hosted-plan", "Hosted generator, monthly plan",
             "Typical published plan: about 10 USD for 250 songs", 0.04),
        rate("hosted-credits", "Hosted generator, credit packs",
             "Typical published credit pack price per song", 0.1),
    };
    s.saas_id = "hosted-plan";
    return s;
}

std::string CostSettingsError::display() const {
    switch (kind) {
    case Kind::Watts:
        return "watts must be between 1 and 5000";
    case Kind::RatePerKwh:
        return "rate per kWh must be between 0 and 10";
    case Kind::Currency:
        return "currency must be 1 to 4 characters";
    case Kind::TableSize:
        return "the price table needs 1 to 20 rows";
    case Kind::Row:
        return "price row " + quarn_json::debug_string(row_label) + " is not valid";
    case Kind::ChosenRow:
        return "the chosen price row is not in the table";
    }
    return {};
}

std::expected<void, CostSettingsError> validate(const CostSettings& s) {
    using Kind = CostSettingsError::Kind;
    if (s.watts && !(*s.watts >= 1 && *s.watts <= 5000))
        return std::unexpected(CostSettingsError{Kind::Watts, {}});
    if (!amount_ok(s.rate_per_kwh, 10))
        return std::unexpected(CostSettingsError{Kind::RatePerKwh, {}});
    if (unicode::is_blank(s.currency) || !within(s.currency, 4))
        return std::unexpected(CostSettingsError{Kind::Currency, {}});
    if (s.saas_table.empty() || s.saas_table.size() > 20)
        return std::unexpected(CostSettingsError{Kind::TableSize, {}});
    for (const SaasRate& r : s.saas_table)
        if (!row_ok(r)) return std::unexpected(CostSettingsError{Kind::Row, r.label});
    for (const SaasRate& r : s.saas_table)
        if (r.id == s.saas_id) return {};
    return std::unexpected(CostSettingsError{Kind::ChosenRow, {}});
}

} // namespace quarn_contract::cost_meter
