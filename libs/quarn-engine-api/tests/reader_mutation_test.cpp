// Mutation test with a fixed seed: valid documents damaged in many small ways. Every strict reader
// must give either its record or a non-empty list of messages, the same list every time; whatever
// it accepts must be written as a document that the reader accepts again as the same record; and
// the checks that take accepted records (recipe check, narrowing) must be as deterministic.
#include "quarn_engine_api/v2_jobs/narrowing.hpp"
#include "quarn_engine_api/v2_jobs/outputs.hpp"
#include "quarn_engine_api/v2_jobs/recipe.hpp"
#include "quarn_engine_api/v2_jobs/recipe_check.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_json/codec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>

namespace reader_mutation_test {

namespace {

using namespace quarn_engine_api;
using namespace quarn_engine_api::v2_jobs;
using quarn_engine_api::testing::descriptor_text;
using quarn_engine_api::testing::json;
using quarn_engine_api::testing::kRecipe;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

    // Names and words of the protocol, so that damage reaches the deeper rules.
    std::string_view word() {
        static constexpr std::array<std::string_view, 24> words{
            "id",      "kind",   "role",     "path",       "status", "progress",
            "mix",     "source", "wav",      "studio",     "lm",     "music.generate",
            "integer", "enum",   "boolean",  "number",     "done",   "error",
            "uint32",  "none",   "maxCount", "profileIds", "phase",  "\u00e9\t"};
        return words[below(words.size())];
    }

    Value leaf() {
        switch (below(14)) {
        case 0:
            return nullptr;
        case 1:
            return below(2) == 0;
        case 2:
            return static_cast<std::uint64_t>(below(10));
        case 3:
            return -static_cast<std::int64_t>(below(5)) - 1;
        case 4:
            return static_cast<double>(below(40)) / 8.0;
        case 5:
            return std::numeric_limits<std::uint64_t>::max();
        case 6:
            return 4294967296.0;
        case 7:
            return Array{};
        case 8:
            return Object{};
        case 9:
            return Value(boost::json::string(below(3) * 60, 'x'));
        case 10:
            return "../x";
        case 11:
            return 2.0;
        default:
            return Value(boost::json::string_view(word()));
        }
    }

    // One random change somewhere in `v`.
    void mutate(Value& v) {
        Value* at = &v;
        // Walk down a random distance.
        for (std::size_t depth = below(6); depth > 0; --depth) {
            if (at->is_object() && !at->get_object().empty()) {
                auto& o = at->as_object();
                at = &(o.begin() + static_cast<std::ptrdiff_t>(below(o.size())))->value();
            } else if (at->is_array() && !at->get_array().empty()) {
                auto& a = at->as_array();
                at = &a[below(a.size())];
            } else {
                break;
            }
        }
        switch (below(7)) {
        case 0:
            *at = leaf();
            return;
        case 1:
            if (at->is_object() && !at->get_object().empty()) {
                auto& o = at->as_object();
                o.stable_erase((o.begin() + static_cast<std::ptrdiff_t>(below(o.size())))->key());
                return;
            }
            break;
        case 2:
            if (at->is_object()) {
                at->as_object()[word()] = leaf();
                return;
            }
            break;
        case 3:
            if (at->is_array() && !at->get_array().empty()) {
                auto& a = at->as_array();
                a.push_back(Value(a[below(a.size())]));
                return;
            }
            break;
        case 4:
            if (at->is_array() && !at->get_array().empty()) {
                auto& a = at->as_array();
                a.erase(a.begin() + static_cast<std::ptrdiff_t>(below(a.size())));
                return;
            }
            break;
        case 5:
            if (at->is_number()) {
                // The same number in another form, or nudged.
                const double d = *quarn_json::number_as_double(*at);
                *at = below(2) == 0 ? Value(d) : Value(d + 0.5);
                return;
            }
            break;
        default:
            break;
        }
        *at = leaf();
    }

private:
    std::mt19937_64 rng_;
};

template <class T> void expect_same(const json::Checked<T>& a, const json::Checked<T>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) {
        EXPECT_TRUE(*a == *b);
    } else {
        EXPECT_FALSE(a.error().empty());
        EXPECT_EQ(a.error(), b.error());
    }
}

constexpr int kRounds = 1500;

TEST(ReaderMutation, DescriptorAndNarrowing) {
    Mutator m(0x5eed0001);
    const Value original = json(descriptor_text());
    const auto signed_ = *v2::parse_engine_descriptor_v2(original);
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        Value v = original;
        for (std::size_t n = 1 + m.below(3); n > 0; --n)
            m.mutate(v);
        auto first = v2::parse_engine_descriptor_v2(v);
        auto second = v2::parse_engine_descriptor_v2(v);
        expect_same(first, second);
        if (!first) continue;
        ++accepted;
        auto again = v2::parse_engine_descriptor_v2(quarn_json::to_value(*first));
        ASSERT_TRUE(again) << again.error().front();
        EXPECT_TRUE(*again == *first);
        EXPECT_EQ(narrowing::engine_descriptor_narrowing_errors_v2(signed_, *first),
                  narrowing::engine_descriptor_narrowing_errors_v2(signed_, *first));
        EXPECT_TRUE(narrowing::engine_descriptor_narrowing_errors_v2(*first, *first).empty());
    }
    EXPECT_GT(accepted, 0);
}

TEST(ReaderMutation, RecipeAndRecipeCheck) {
    Mutator m(0x5eed0002);
    const Value original = json(kRecipe);
    const auto descriptor = *v2::parse_engine_descriptor_v2(json(descriptor_text()));
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        Value v = original;
        for (std::size_t n = 1 + m.below(3); n > 0; --n)
            m.mutate(v);
        auto first = recipe::parse_engine_recipe_v2(v);
        expect_same(first, recipe::parse_engine_recipe_v2(v));
        if (!first) continue;
        ++accepted;
        auto again = recipe::parse_engine_recipe_v2(quarn_json::to_value(*first));
        ASSERT_TRUE(again) << again.error().front();
        EXPECT_TRUE(*again == *first);
        EXPECT_EQ(recipe_check::engine_recipe_errors_v2(*first, descriptor),
                  recipe_check::engine_recipe_errors_v2(*first, descriptor));
    }
    EXPECT_GT(accepted, 0);
}

TEST(ReaderMutation, JobStatesAndOutputs) {
    Mutator m(0x5eed0003);
    const auto descriptor = *v2::parse_engine_descriptor_v2(json(descriptor_text()));
    const auto& op = descriptor.operations[0];
    const Value states[] = {
        json(R"({"protocolVersion": 2, "jobId": "j1", "status": "done", "progress": 1,
                 "phase": "synth", "outputs": [{"role": "mix", "path": "mix.wav"},
                                               {"role": "preview", "path": "p/a.wav"}]})"),
        json(R"({"protocolVersion": 2, "jobId": "j1", "status": "error", "progress": 0.5,
                 "error": {"code": "oom", "message": "out of memory"}})"),
    };
    int accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        Value v = states[round % 2];
        for (std::size_t n = 1 + m.below(2); n > 0; --n)
            m.mutate(v);
        auto first = outputs::parse_engine_job_state_v2(v, &descriptor);
        expect_same(first, outputs::parse_engine_job_state_v2(v, &descriptor));
        if (!first || !first->outputs) continue;
        ++accepted;
        auto files = outputs::parse_engine_job_outputs_v2(*first->outputs, op);
        expect_same(files, outputs::parse_engine_job_outputs_v2(*first->outputs, op));
        if (!files) continue;
        for (const auto& f : *files)
            EXPECT_TRUE(outputs::engine_output_path_errors_v2(f.path).empty()) << f.path;
    }
    EXPECT_GT(accepted, 0);
}

} // namespace

} // namespace reader_mutation_test
