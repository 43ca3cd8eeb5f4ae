// The provider interface's default JSON operations over a recording test provider.
#include "quarn_engine_api/target.hpp"
#include "quarn_engine_api_test/support.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/run.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace provider_test {

namespace {

using namespace quarn_engine_api;
using namespace quarn_engine_api::provider;
using quarn_contract::generation_queue::QueueTarget;
using quarn_engine_api::testing::json;
using quarn_json::Value;
using quarn_test::run_awaitable;

// Resolves by doubling the duration and fixing the seed; records what reached it.
class RecordingProvider final : public target::EngineTargetProvider {
public:
    mutable std::atomic<int> resolved{0};
    mutable std::atomic<int> started{0};
    mutable std::optional<EngineProviderError> fail_with;
    mutable std::optional<QueueTarget> last_target;

    std::optional<std::string> canonical_request_error(const Value&) const override { return {}; }
    bool valid_blueprint(std::string_view) const override { return false; }
    bool is_comparison_control(const GenerateRequest&) const override { return false; }
    std::optional<std::string> comparison_recipe_error(const GenerateRequest&,
                                                       const GenerateRequest&) const override {
        return {};
    }
    std::string id() const override { return "recording"; }
    Async<EngineInfo> engine_info() const override { co_return EngineInfo{}; }
    std::optional<std::string> active_engine_id() const override { return {}; }
    std::optional<std::string> request_error(const Value&) const override { return {}; }

    Async<GenerateRequest> resolve_queued_request(GenerateRequest request) const override {
        ++resolved;
        if (fail_with) co_return std::unexpected(*fail_with);
        request.duration_sec = *quarn_json::Finite::make(request.duration_sec * 2);
        request.seed = 7;
        co_return request;
    }
    Async<ComparisonPair> resolve_comparison_pair(GenerateRequest request,
                                                  ComparisonVariant variant) const override {
        ++resolved;
        if (fail_with) co_return std::unexpected(*fail_with);
        ComparisonPair pair{request, request};
        pair.candidate.preset = variant.profile_id;
        pair.candidate.config.emplace().steps = variant.steps;
        co_return pair;
    }
    StartResult start_generate(GenerateRequest, std::optional<std::string>) const override {
        return "job-1";
    }
    std::expected<JobState, std::string> job_state(std::string_view) const override {
        return std::unexpected("unknown job");
    }
    Async<std::optional<JobState>> settled(std::string) const override {
        co_return std::optional<JobState>{};
    }
    Async<void> cancel_direct(std::string) const override { co_return ProviderResult<void>{}; }
    Async<std::optional<std::string>> abort_active(std::string, std::string) const override {
        co_return std::optional<std::string>{};
    }
    std::optional<std::string> blueprint(std::string_view) const override { return {}; }

    ProviderResult<StartResult>
    start_generate_for(GenerateRequest, std::optional<std::string>,
                       std::optional<QueueTarget> target) const override {
        ++started;
        last_target = std::move(target);
        return StartResult("job-2");
    }
    ProviderResult<std::optional<QueueTarget>> current_target() const override {
        return std::optional<QueueTarget>{};
    }
};

const char* const kRequest =
    R"({"prompt": "p", "durationSec": 15.0, "preset": "turbo", "config": {"bpm": 90.0},
        "note": 1.0})";

TEST(ProviderJson, ResolveQueuedJsonConvertsBothWays) {
    RecordingProvider p;
    auto r = run_awaitable(p.resolve_queued_json(json(kRequest)));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(quarn_json::to_string(*r),
              R"({"prompt":"p","durationSec":30,"seed":7,"preset":"turbo",)"
              R"("config":{"bpm":90},"note":1})");
    EXPECT_EQ(p.resolved, 1);
}

TEST(ProviderJson, DecodeFailureNeverReachesTheImplementation) {
    RecordingProvider p;
    auto list = run_awaitable(p.resolve_queued_json(json("[1]")));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message,
              "generation request is invalid: invalid type: sequence, expected struct "
              "GenerateRequest");
    EXPECT_FALSE(list.error().code);
    auto pair = run_awaitable(p.resolve_comparison_pair_json(json("{}"), {}));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, "generation request is invalid: missing field `prompt`");
    EXPECT_EQ(p.resolved, 0);

    auto start = p.start_generate_json(json("\"x\""), "blueprint", QueueTarget{"a", "1", 2, {}});
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message,
              "generation request is invalid: invalid type: string \"x\", expected struct "
              "GenerateRequest");
    EXPECT_EQ(p.started, 0);
}

TEST(ProviderJson, ImplementationErrorsPassUnchanged) {
    RecordingProvider p;
    p.fail_with = EngineProviderError{"engine busy", "busy"};
    auto r = run_awaitable(p.resolve_queued_json(json(kRequest)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (EngineProviderError{"engine busy", "busy"}));
    EXPECT_EQ(r.error().display(), "engine busy");
    auto pair = run_awaitable(p.resolve_comparison_pair_json(json(kRequest), {}));
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message, "engine busy");
}

TEST(ProviderJson, ComparisonPairControlFirst) {
    RecordingProvider p;
    auto pair = run_awaitable(
        p.resolve_comparison_pair_json(json(kRequest), ComparisonVariant{12.0, {}, "expert"}));
    ASSERT_TRUE(pair) << pair.error().message;
    EXPECT_EQ(pair->first.at("preset"), Value("turbo"));
    EXPECT_EQ(pair->second.at("preset"), Value("expert"));
    EXPECT_EQ(quarn_json::to_string(pair->second.at("config")), R"({"steps":12})");
}

TEST(ProviderJson, StartGenerateJsonPassesTheTarget) {
    RecordingProvider p;
    const QueueTarget target{"vx.quarn.engine.ace", "1.0.0", 2, std::string(64, 'a')};
    auto r = p.start_generate_json(json(kRequest), std::nullopt, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, StartResult("job-2"));
    EXPECT_EQ(p.last_target, target);
}

} // namespace

} // namespace provider_test
