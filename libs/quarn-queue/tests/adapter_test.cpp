// The engine target adapter over a provider double: the take-done rule and the error mapping.
#include "quarn_queue/adapter.hpp"

#include "queue_support.hpp"

#include <gtest/gtest.h>

namespace adapter_test {

namespace {

using namespace quarn_queue;
using namespace quarn_queue::testing;
using quarn_engine_api::provider::Async;
using quarn_engine_api::provider::ComparisonPair;
using quarn_engine_api::provider::EngineProviderError;
using quarn_engine_api::provider::GenerateRequest;
using quarn_engine_api::provider::ProviderResult;
using quarn_engine_api::provider::StartResult;

class FakeProvider final : public quarn_engine_api::target::EngineTargetProvider {
public:
    std::optional<std::string> canonical_request_error(const Value&) const override { return {}; }
    bool valid_blueprint(std::string_view) const override { return true; }
    bool is_comparison_control(const GenerateRequest&) const override { return false; }
    std::optional<std::string> comparison_recipe_error(const GenerateRequest&,
                                                       const GenerateRequest&) const override {
        return {};
    }
    std::string id() const override { return "fake"; }
    Async<quarn_contract::engine_info::EngineInfo> engine_info() const override {
        co_return std::unexpected(EngineProviderError::msg("no info"));
    }
    std::optional<std::string> active_engine_id() const override {
        std::lock_guard lock(mutex);
        return active;
    }
    std::optional<std::string> request_error(const Value&) const override { return {}; }
    Async<GenerateRequest> resolve_queued_request(GenerateRequest r) const override { co_return r; }
    Async<ComparisonPair>
    resolve_comparison_pair(GenerateRequest r,
                            quarn_engine_api::provider::ComparisonVariant) const override {
        co_return ComparisonPair{r, r};
    }
    StartResult start_generate(GenerateRequest, std::optional<std::string>) const override {
        return std::unexpected(std::string("unused"));
    }
    ProviderResult<StartResult>
    start_generate_for(GenerateRequest request, std::optional<std::string>,
                       std::optional<types::QueueTarget> target) const override {
        std::lock_guard lock(mutex);
        if (refuse) return StartResult(std::unexpected(*refuse));
        last_request = std::move(request);
        last_target = std::move(target);
        return StartResult("job-" + std::to_string(++started));
    }
    ProviderResult<std::optional<types::QueueTarget>> current_target() const override {
        return std::optional<types::QueueTarget>{};
    }
    std::expected<JobState, std::string> job_state(std::string_view) const override {
        return std::unexpected(std::string("unknown job"));
    }
    Async<std::optional<JobState>> settled(std::string) const override {
        std::lock_guard lock(mutex);
        if (settle_error) co_return std::unexpected(*settle_error);
        co_return final;
    }
    Async<void> cancel_direct(std::string) const override { co_return ProviderResult<void>{}; }
    Async<std::optional<std::string>> abort_active(std::string, std::string) const override {
        co_return std::optional<std::string>{};
    }
    std::optional<std::string> blueprint(std::string_view) const override { return "bp"; }

    mutable std::mutex mutex;
    std::optional<std::string> active;
    std::optional<std::string> refuse;
    std::optional<JobState> final;
    std::optional<EngineProviderError> settle_error;
    mutable int started = 0;
    mutable std::optional<GenerateRequest> last_request;
    mutable std::optional<types::QueueTarget> last_target;
};

struct AdapterFixture {
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::shared_ptr<adapter::EngineTargetAdapter> adapter =
        std::make_shared<adapter::EngineTargetAdapter>(provider);
    std::vector<std::string> done;
    Runtime rt;
    AdapterFixture() {
        adapter->with_take_done([this](const std::string& id) { done.push_back(id); });
    }
    auto settle(std::string job) {
        return rt.run([&] { return adapter->settled(job); });
    }
};

TEST(EngineTargetAdapter, TakeDoneReportsTheEngineTheJobRanOnOnce) {
    AdapterFixture f;
    types::QueueTarget target{"vx.quarn.engine.acestep", "1.0.0", 1, std::nullopt};
    auto job = f.adapter->start(request("x"), std::nullopt, target);
    ASSERT_TRUE(job);
    f.provider->final = ScriptedEngine::done();
    ASSERT_TRUE(f.settle(*job));
    ASSERT_TRUE(f.settle(*job));
    EXPECT_EQ(f.done, (std::vector<std::string>{"vx.quarn.engine.acestep"}));
}

// A take's request goes to the engine as it is, with its target; a request kept as JSON is read
// first, and one that does not read starts nothing.
TEST(EngineTargetAdapter, StartsTheTakesRequestOnItsTarget) {
    AdapterFixture f;
    const types::QueueTarget target{"vx.quarn.engine.ace", "1.0.0", 2, std::string(64, 'a')};
    GenerateRequest take;
    take.prompt = "p";
    take.preset = "turbo";
    take.seed = 7;
    ASSERT_TRUE(f.adapter->start(take, std::nullopt, target));
    EXPECT_EQ(f.provider->last_request, take);
    EXPECT_EQ(f.provider->last_target, target);

    ASSERT_TRUE(f.adapter->start(types::QueueRequest::json_only(request("kept")), std::nullopt,
                                 std::nullopt));
    ASSERT_TRUE(f.provider->last_request);
    EXPECT_EQ(f.provider->last_request->prompt, "kept");
    EXPECT_FALSE(f.provider->last_target);

    auto refused =
        f.adapter->start(types::QueueRequest::json_only(Value("x")), "blueprint", target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "generation request is invalid: invalid type: string \"x\", expected struct "
              "GenerateRequest");
    EXPECT_FALSE(refused.error().code);
    EXPECT_EQ(f.provider->started, 2);
}

TEST(EngineTargetAdapter, WithoutATargetTheActiveEngineAtStartCounts) {
    AdapterFixture f;
    f.provider->active = "vx.a";
    auto job = f.adapter->start(request("x"), std::nullopt, std::nullopt);
    f.provider->active = "vx.b";
    f.provider->final = ScriptedEngine::done();
    f.settle(*job);
    EXPECT_EQ(f.done, (std::vector<std::string>{"vx.a"}));
    f.provider->active.reset();
    auto unrecorded = f.adapter->start(request("x"), std::nullopt, std::nullopt);
    EXPECT_EQ(f.adapter->recorded_jobs(), 0u);
    f.settle(*unrecorded);
    EXPECT_EQ(f.done.size(), 1u);
}

TEST(EngineTargetAdapter, FailuresAndRefusals) {
    AdapterFixture f;
    f.provider->active = "vx.a";
    auto job = f.adapter->start(request("x"), std::nullopt, std::nullopt);
    f.provider->settle_error = EngineProviderError{"lost it", std::string("engine_gone")};
    auto failed = f.settle(*job);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "engine_gone");
    EXPECT_EQ(f.adapter->recorded_jobs(), 1u); // a later settlement still reports it
    f.provider->settle_error.reset();
    f.provider->final = ScriptedEngine::failed("boom", "no");
    f.settle(*job);
    EXPECT_EQ(f.adapter->recorded_jobs(), 0u);
    EXPECT_TRUE(f.done.empty());

    f.provider->refuse = "the engine changed after this take was queued";
    auto refused = f.adapter->start(request("x"), std::nullopt, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the engine changed after this take was queued");
    EXPECT_FALSE(refused.error().code);
    EXPECT_FALSE(f.adapter->state("job-9"));
    EXPECT_TRUE(f.rt.run([&] { return f.adapter->abort_active("sidecar_lost", "gone"); }));
}

} // namespace

} // namespace adapter_test
