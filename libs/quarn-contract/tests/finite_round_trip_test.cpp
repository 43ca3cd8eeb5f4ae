// Property: a record built from any numbers, NaN and infinities included, is written as a
// document that reads back. Fields the reader requires are Finite and come back exactly; an
// optional number that was not finite is written as null and comes back absent.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_actions.hpp"
#include "quarn_contract/engine_v2/control.hpp"
#include "quarn_contract/generation_queue.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace finite_round_trip_test {

namespace {

using namespace quarn_contract;
using quarn_json::Finite;

class Numbers {
public:
    explicit Numbers(std::uint64_t seed) : rng_(seed) {}

    // Any double, with the awkward ones often.
    double any() {
        constexpr double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       0.0,
                                       -0.0,
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::max(),
                                       -std::numeric_limits<double>::max(),
                                       9007199254740993.0,
                                       18446744073709551616.0,
                                       -9223372036854775808.0,
                                       1e21,
                                       0.1};
        switch (rng_() % 4) {
        case 0:
            return specials[rng_() % std::size(specials)];
        case 1:
            return static_cast<double>(static_cast<std::int64_t>(rng_() % 200000) - 100000);
        case 2:
            return static_cast<double>(rng_() % 100000) / 64.0;
        default:
            return std::bit_cast<double>(rng_()); // any bit pattern, NaNs included
        }
    }
    // Built the way a builder of the record would: refused values fall back to zero, clamped
    // ones are kept in range, measured ones saturate.
    Finite finite() {
        const double x = any();
        switch (rng_() % 3) {
        case 0:
            return Finite::make(x).value_or(Finite{});
        case 1:
            return Finite::clamp(x, -1e12, 1e12);
        default:
            return Finite::saturate(x);
        }
    }
    std::optional<double> optional() {
        if (rng_() % 3 == 0) return std::nullopt;
        return any();
    }
    bool coin() { return rng_() % 2 == 0; }
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

private:
    std::mt19937_64 rng_;
};

// What reading the written form gives for an optional number.
std::optional<double> as_read(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

template <class T> std::optional<T> written_and_read(const T& record) {
    const std::string text = quarn_json::to_text(record);
    auto back = quarn_json::from_text<T>(text);
    EXPECT_OK(back) << text;
    if (!back) return std::nullopt;
    return std::move(*back);
}

engine::GenerateRequest request(Numbers& n) {
    engine::GenerateRequest r;
    r.prompt = "p";
    r.duration_sec = n.finite();
    r.preset = "q";
    if (n.coin()) {
        engine::GenerateConfig c;
        c.bpm = n.optional();
        c.steps = n.optional();
        c.guidance = n.optional();
        c.temperature = n.optional();
        c.shift = n.optional();
        c.adapter_scale = n.optional();
        c.advanced.emplace();
        (*c.advanced)["n"] = engine_info::AdvancedValue{n.finite()};
        (*c.advanced)["b"] = engine_info::AdvancedValue{n.coin()};
        r.config = std::move(c);
    }
    return r;
}

engine::GenerateRequest as_read(engine::GenerateRequest r) {
    if (r.config) {
        auto& c = *r.config;
        for (auto* f : {&c.bpm, &c.steps, &c.guidance, &c.temperature, &c.shift, &c.adapter_scale})
            *f = as_read(*f);
    }
    return r;
}

generation_record::GenerationRecordV1 record(Numbers& n) {
    using namespace generation_record;
    GenerationRecordV1 r;
    r.job_id = "j";
    r.request = quarn_json::to_value(request(n));
    r.started_at = n.finite();
    r.finished_at = n.finite();
    r.engine = {"p", std::nullopt};
    for (std::uint64_t i = n.below(3); i > 0; --i) {
        r.phases.push_back(
            {GenerationPhaseName::Synth, n.finite(), n.finite(), n.finite(), std::nullopt});
        r.trace.push_back({n.finite(), GenerationTraceEventName::PhaseFinished,
                           GenerationPhaseName::Lm, std::nullopt});
        ResolvedGenerationRecipe recipe;
        recipe.settings.emplace_back("x", ResolvedRecipeValue{n.finite()});
        recipe.settings.emplace_back("y", ResolvedRecipeValue{std::string("t")});
        r.resolved_recipes.push_back(std::move(recipe));
    }
    r.result = {"done", "t", "wav"};
    r.output.codec = "wav";
    r.output.size_bytes = n.below(1u << 30);
    if (n.coin())
        r.output.analysis =
            GenerationAnalysisSummary{std::nullopt, n.finite(), n.finite(), n.below(100), {}};
    return r;
}

TEST(FiniteRoundTrip, RequestsAndJobStatesReadBack) {
    Numbers n(20240611);
    for (int i = 0; i < 400; ++i) {
        const auto r = request(n);
        EXPECT_EQ(written_and_read(r), as_read(r));

        engine::JobState s;
        s.status = engine::JobStatus::Synth;
        s.progress = engine::JobState::progress_from(n.any());
        EXPECT_EQ(written_and_read(s), s);

        generation_queue::QueueDocument doc;
        generation_queue::QueueEntry e;
        e.id = "e";
        e.request = quarn_json::to_value(r);
        e.job = s;
        doc.entries.push_back(e);
        const auto back = written_and_read(doc);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->entries.size(), 1u);
        // the job state must survive: the queue would silently drop a damaged one
        EXPECT_EQ(back->entries[0].job, s);
    }
}

TEST(FiniteRoundTrip, ProvenanceAndEvidenceReadBack) {
    Numbers n(77);
    for (int i = 0; i < 400; ++i) {
        const auto r = record(n);
        auto back = generation_record::read_generation_record(quarn_json::to_text(r));
        ASSERT_OK(back);
        EXPECT_EQ(back->started_at, r.started_at);
        EXPECT_EQ(back->phases, r.phases);
        EXPECT_EQ(back->trace, r.trace);
        EXPECT_EQ(back->resolved_recipes, r.resolved_recipes);
        EXPECT_EQ(back->output, r.output);

        engine_actions::EngineActionsProbeEvidence e;
        e.engine_id = "e";
        e.source_sec = n.finite();
        e.requested_extend_sec = n.finite();
        e.output_sec = n.finite();
        e.tolerance_sec = n.finite();
        e.elapsed_ms = n.finite();
        EXPECT_EQ(written_and_read(e), e);

        engine_v2::control::EngineNumericControlV2 c;
        c.id = "c";
        c.label = "C";
        c.min = n.finite();
        c.max = n.finite();
        c.default_value = n.finite();
        c.step = n.optional();
        auto expected = c;
        expected.step = as_read(c.step);
        const auto control =
            written_and_read(engine_v2::control::EngineAdvancedControlV2::number(c));
        ASSERT_TRUE(control);
        ASSERT_NE(control->as_numeric(), nullptr);
        auto got = *control->as_numeric();
        got.key_order = {};
        EXPECT_EQ(got, expected);
    }
}

} // namespace

} // namespace finite_round_trip_test
