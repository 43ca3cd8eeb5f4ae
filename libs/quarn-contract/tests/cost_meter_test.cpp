#include "quarn_contract/cost_meter.hpp"
#include "quarn_contract/cost_meter_math.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cost_meter_test {

namespace {

using namespace quarn_contract::cost_meter;
using namespace quarn_contract::cost_meter_math;
using quarn_json::from_text;
using quarn_json::to_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string verdict(const CostSettings& s) {
    auto r = validate(s);
    return r ? "ok" : r.error().display();
}

TEST(CostSettings, DefaultsAreValidAndWriteEveryKey) {
    const CostSettings d = default_settings();
    EXPECT_EQ(verdict(d), "ok");
    EXPECT_EQ(
        to_text(d),
        R"({"watts":null,"ratePerKwh":0.15,"currency":"$","saasTable":[)"
        R"({"id":"hosted-plan","label":"Hosted generator, monthly plan","pricePerTake":0.04,)"
        R"("source":"Typical published plan: about 10 USD for 250 songs","asOf":"2026-11"},)"
        R"({"id":"hosted-credits","label":"Hosted generator, credit packs","pricePerTake":0.1,)"
        R"("source":"Typical published credit pack price per song","asOf":"2026-11"}],)"
        R"("saasId":"hosted-plan"})");
    // what is written reads back
    auto again = from_text<CostSettings>(to_text(d));
    ASSERT_OK(again);
    EXPECT_EQ(to_text(*again), to_text(d));
}

TEST(CostSettings, ReadingChecksTypesOnly) {
    auto s = from_text<CostSettings>(
        R"({"ratePerKwh":99,"currency":"","saasTable":[],"saasId":"x","note":true})");
    ASSERT_OK(s);
    EXPECT_FALSE(s->watts);
    EXPECT_EQ(s->rate_per_kwh, 99);

    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"currency":"$","saasTable":[],"saasId":"x"})", "missing field `ratePerKwh`"},
        {R"({"ratePerKwh":1,"currency":"$","saasTable":[{}],"saasId":"x"})", "missing field `id`"},
        {R"({"ratePerKwh":1,"currency":"$","saasTable":[3],"saasId":"x"})",
         "invalid type: integer `3`, expected struct SaasRate"},
        {R"("x")", "invalid type: string \"x\", expected struct CostSettings"},
        {R"({"watts":"1","ratePerKwh":1,"currency":"$","saasTable":[],"saasId":"x"})",
         "invalid type: string \"1\", expected f64"},
    };
    for (const auto& c : cases) {
        auto r = from_text<CostSettings>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(CostSettings, ValidateChecksLimitsInOrder) {
    struct Case {
        const char* what;
        void (*change)(CostSettings&);
        const char* verdict;
    } cases[] = {
        {"watts 1", [](CostSettings& s) { s.watts = 1; }, "ok"},
        {"watts 5000", [](CostSettings& s) { s.watts = 5000; }, "ok"},
        {"watts 0.5", [](CostSettings& s) { s.watts = 0.5; }, "watts must be between 1 and 5000"},
        {"watts 5000.5", [](CostSettings& s) { s.watts = 5000.5; },
         "watts must be between 1 and 5000"},
        {"watts NaN", [](CostSettings& s) { s.watts = kNaN; }, "watts must be between 1 and 5000"},
        {"rate -0", [](CostSettings& s) { s.rate_per_kwh = -0.0; }, "ok"},
        {"rate 10", [](CostSettings& s) { s.rate_per_kwh = 10; }, "ok"},
        {"rate -0.01", [](CostSettings& s) { s.rate_per_kwh = -0.01; },
         "rate per kWh must be between 0 and 10"},
        {"rate NaN", [](CostSettings& s) { s.rate_per_kwh = kNaN; },
         "rate per kWh must be between 0 and 10"},
        {"rate inf", [](CostSettings& s) { s.rate_per_kwh = kInf; },
         "rate per kWh must be between 0 and 10"},
        {"currency of four", [](CostSettings& s) { s.currency = "EUR "; }, "ok"},
        {"currency of four non-ASCII",
         [](CostSettings& s) { s.currency = "\u20AC\u20AC\u20AC\u20AC"; }, "ok"},
        {"currency of spaces", [](CostSettings& s) { s.currency = "   "; },
         "currency must be 1 to 4 characters"},
        {"currency of NEL", [](CostSettings& s) { s.currency = "\u0085"; },
         "currency must be 1 to 4 characters"},
        {"currency of five", [](CostSettings& s) { s.currency = "EUROS"; },
         "currency must be 1 to 4 characters"},
        {"empty table", [](CostSettings& s) { s.saas_table.clear(); },
         "the price table needs 1 to 20 rows"},
        {"21 bad rows", [](CostSettings& s) { s.saas_table.assign(21, rate("", "", "", -1)); },
         "the price table needs 1 to 20 rows"},
        {"20 rows",
         [](CostSettings& s) {
             const SaasRate row = s.saas_table[0];
             s.saas_table.resize(20, row);
         },
         "ok"},
        {"41-character id", [](CostSettings& s) { s.saas_table[1].id = std::string(41, 'x'); },
         "price row \"Hosted generator, credit packs\" is not valid"},
        {"blank label", [](CostSettings& s) { s.saas_table[1].label = "\u3000"; },
         "price row \"\u3000\" is not valid"},
        {"61-character label",
         [](CostSettings& s) { s.saas_table[0].label = std::string(60, 'a') + "\"\n"; },
         "price row \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\\"\\n\" is not "
         "valid"},
        {"label escapes",
         [](CostSettings& s) {
             s.saas_table[0].price_per_take = 101;
             s.saas_table[0].label = "a\\b\tc\x01\u0085";
         },
         "price row \"a\\\\b\\tc\\u{1}\\u{85}\" is not valid"},
        {"source 201", [](CostSettings& s) { s.saas_table[0].source = std::string(201, 's'); },
         "price row \"Hosted generator, monthly plan\" is not valid"},
        {"asOf 11", [](CostSettings& s) { s.saas_table[0].as_of = "2026-11-01x"; },
         "price row \"Hosted generator, monthly plan\" is not valid"},
        {"price 100", [](CostSettings& s) { s.saas_table[0].price_per_take = 100; }, "ok"},
        {"price -0", [](CostSettings& s) { s.saas_table[0].price_per_take = -0.0; }, "ok"},
        {"price NaN", [](CostSettings& s) { s.saas_table[0].price_per_take = kNaN; },
         "price row \"Hosted generator, monthly plan\" is not valid"},
        {"chosen id in other case", [](CostSettings& s) { s.saas_id = "Hosted-Plan"; },
         "the chosen price row is not in the table"},
        {"watts before everything",
         [](CostSettings& s) {
             s.watts = 0;
             s.saas_table.clear();
         },
         "watts must be between 1 and 5000"},
    };
    for (const auto& c : cases) {
        CostSettings s = default_settings();
        c.change(s);
        EXPECT_EQ(verdict(s), c.verdict) << c.what;
    }
}

TEST(CostMath, RecordSeconds) {
    const double phases[] = {1500, 2500};
    EXPECT_EQ(record_seconds(phases, 0, 999'999), 4);
    const double zero[] = {0, 0};
    EXPECT_EQ(record_seconds(zero, 1000, 9000), 0); // phases win even when they sum to 0
    EXPECT_EQ(record_seconds({}, 1000, 9000), 8);
    EXPECT_EQ(record_seconds({}, 9000, 1000), 0);
    EXPECT_EQ(record_seconds({}, 0, kInf), 0);
    const double broken[] = {kNaN};
    EXPECT_EQ(record_seconds(broken, 0, 1000), 0);
}

// The record's own overload reads the same figures from a generation record.
TEST(CostMath, RecordSecondsOfAGenerationRecord) {
    using quarn_contract::generation_record::GenerationPhaseName;
    using quarn_contract::generation_record::GenerationPhaseTiming;
    using quarn_contract::generation_record::GenerationRecordV1;
    using quarn_json::Finite;
    GenerationRecordV1 r;
    r.started_at = 1000.0;
    r.finished_at = 9000.0;
    EXPECT_EQ(record_seconds(r), 8);
    r.phases = {GenerationPhaseTiming{GenerationPhaseName::Lm, 0.0, 1.0, 1500.0, std::nullopt},
                GenerationPhaseTiming{GenerationPhaseName::Synth, 1.0, 2.0, 2500.0, "j"}};
    EXPECT_EQ(record_seconds(r), 4); // phases win over the record's own times
    r.phases[1].duration_ms = -1500.0;
    EXPECT_EQ(record_seconds(r), 0);
    // finite durations whose sum overflows count as nothing
    const Finite huge = Finite::saturate(kInf);
    r.phases = {GenerationPhaseTiming{GenerationPhaseName::Lm, 0.0, 1.0, huge, std::nullopt},
                GenerationPhaseTiming{GenerationPhaseName::Synth, 1.0, 2.0, huge, std::nullopt}};
    EXPECT_EQ(record_seconds(r), 0);
    r.phases.clear();
    r.started_at = 9000.0;
    r.finished_at = 1000.0;
    EXPECT_EQ(record_seconds(r), 0);
}

TEST(CostMath, TakeCost) {
    const CostSettings s = default_settings();
    const TakeCost t = take_cost("t1", "Song", s, 1.5e12, 120, 300);
    EXPECT_EQ(t.kwh, 0.01);
    EXPECT_EQ(t.local_cost, 0.15 * 0.01);
    EXPECT_EQ(t.saas_estimate, 0.04);
    EXPECT_EQ(to_text(t),
              R"({"trackId":"t1","name":"Song","finishedAt":1500000000000,)"
              R"("engineSeconds":120,"kwh":0.01,"localCost":0.0015,"saasEstimate":0.04})");
    CostSettings other = s;
    other.saas_id = "nowhere";
    EXPECT_EQ(take_cost("t", "n", other, 0, 1, 1).saas_estimate, 0);
}

TEST(CostMath, DaysFromCivil) {
    EXPECT_EQ(days_from_civil(1970, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3), 11017);
    EXPECT_EQ(days_from_civil(1969, 12), -31);
    EXPECT_EQ(days_from_civil(0, 1), -719528);
    EXPECT_EQ(days_from_civil(2024, 3) - days_from_civil(2024, 2), 29); // leap year
    EXPECT_EQ(days_from_civil(1900, 3) - days_from_civil(1900, 2), 28);
}

TEST(CostMath, MonthBounds) {
    using Bounds = std::optional<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* month;
        std::int32_t offset;
        Bounds bounds;
    } cases[] = {
        {"2026-12", 0, std::pair<std::int64_t, std::int64_t>{1'796'083'200'000, 1'798'761'600'000}},
        {"2026-12", 60,
         std::pair<std::int64_t, std::int64_t>{1'796'079'600'000, 1'798'758'000'000}},
        {"2026-12", -840,
         std::pair<std::int64_t, std::int64_t>{1'796'133'600'000, 1'798'812'000'000}},
        {"1970-01", 840, std::pair<std::int64_t, std::int64_t>{-50'400'000, 2'628'000'000}},
        {"2026-1", 0, std::nullopt},
        {"26-12", 0, std::nullopt},
        {"+2026-12", 0, std::nullopt},
        {"2026-13", 0, std::nullopt},
        {"2026-00", 0, std::nullopt},
        {"2026/12", 0, std::nullopt},
        {"2026-1 ", 0, std::nullopt},
        {"2026-12", 841, std::nullopt},
        {"2026-12", -841, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(month_bounds_ms(c.month, c.offset), c.bounds) << c.month << " " << c.offset;
    }
}

TEST(CostSummary, SortsNewestFirstAndSums) {
    const CostSettings s = default_settings();
    std::vector<TakeCost> takes = {
        take_cost("a", "A", s, 100, 60, 300),
        take_cost("b", "B", s, 300, 120, 300),
        take_cost("c", "C", s, 100, 30, 300), // same time as "a": stays after it
        take_cost("d", "D", s, 200, 0, 300),
    };
    const CostSummary sum = CostSummary::create("2026-12", s, takes, 300);
    ASSERT_EQ(sum.takes.size(), 4u);
    EXPECT_EQ(sum.takes[0].track_id, "b");
    EXPECT_EQ(sum.takes[1].track_id, "d");
    EXPECT_EQ(sum.takes[2].track_id, "a");
    EXPECT_EQ(sum.takes[3].track_id, "c");
    EXPECT_EQ(sum.engine_seconds, 210);
    EXPECT_DOUBLE_EQ(sum.saas_estimate, 0.16);
    EXPECT_DOUBLE_EQ(sum.kwh, 300.0 * 210 / 3'600'000);
    EXPECT_EQ(sum.saved, sum.saas_estimate - sum.local_cost);
    EXPECT_EQ(sum.saas_label, "Hosted generator, monthly plan");
}

TEST(CostSummary, EmptyMonth) {
    CostSettings s = default_settings();
    s.saas_id = "gone";
    EXPECT_EQ(to_text(CostSummary::create("2026-02", s, {}, 65.5)),
              R"({"month":"2026-02","currency":"$","watts":65.5,"ratePerKwh":0.15,"saasLabel":"",)"
              R"("takes":[],"engineSeconds":0,"kwh":0,"localCost":0,"saasEstimate":0,"saved":0})");
}

TEST(CostMath, SortOrderIsTotalForOddTimes) {
    const CostSettings s = default_settings();
    std::vector<TakeCost> takes = {take_cost("nan", "", s, kNaN, 1, 1),
                                   take_cost("one", "", s, 1, 1, 1),
                                   take_cost("inf", "", s, kInf, 1, 1)};
    const CostSummary sum = CostSummary::create("2026-01", s, takes, 1);
    // NaN sorts above +Infinity in the total order, so it comes first
    EXPECT_EQ(sum.takes[0].track_id, "nan");
    EXPECT_EQ(sum.takes[1].track_id, "inf");
    EXPECT_EQ(sum.takes[2].track_id, "one");
}

// The summary written straight from the takes is the summary the records write, text for text:
// in the order the takes came or out of it, with ties, odd times, fractions and a chosen row
// that is gone.
TEST(CostSummary, WrittenFromTheTakesAsTheRecordsWriteIt) {
    CostSettings mine = default_settings();
    mine.watts = 333.3;
    mine.rate_per_kwh = 0.271;
    mine.currency = "EUR";
    mine.saas_id = "hosted-credits";
    CostSettings gone = default_settings();
    gone.saas_id = "gone";
    const std::vector<TakeTimes> in_order = {
        {"c", "Night \u2014 \"one\"", 900, 95.125},
        {"b", "B", 900, 0},
        {"a", "A", 400.5, 1e-9},
        {"z", "Z", 100, 12345.678},
    };
    const std::vector<TakeTimes> out_of_order = {
        {"a", "A", 100, 60},  {"b", "B", 300, 120},  {"c", "C", 100, 30}, {"d", "D", 200, 0},
        {"e", "E", kInf, 1},  {"f", "F", kNaN, 2},   {"g", "G", -0.0, 3}, {"h", "H", 0.0, 4},
        {"i", "", 300, 7.25}, {"j", "J", 1e15, 0.1},
    };
    const struct {
        const CostSettings* settings;
        double watts;
        std::vector<TakeTimes> takes;
    } cases[] = {
        {&mine, 333.3, in_order}, {&mine, 333.3, out_of_order},      {&gone, 120, out_of_order},
        {&gone, 65.5, {}},        {&mine, 1, {{"x", "X", 5, kNaN}}},
    };
    for (const auto& c : cases) {
        std::vector<TakeCost> lines;
        for (const auto& t : c.takes)
            lines.push_back(take_cost(t.track_id, t.name, *c.settings, t.finished_at,
                                      t.engine_seconds, c.watts));
        const std::string records =
            to_text(CostSummary::create("2026-03", *c.settings, std::move(lines), c.watts));
        std::vector<TakeTimes> takes = c.takes;
        EXPECT_EQ(quarn_json::to_string(summary_value("2026-03", *c.settings, takes, c.watts)),
                  records);
    }
}

} // namespace

} // namespace cost_meter_test
