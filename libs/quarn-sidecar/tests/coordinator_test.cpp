// The GPU coordinator over scripted dependencies: states and their sentences, holds and their
// releases, local-model ownership with its idle deadline, refusals, dependency failures.
#include "quarn_sidecar_test/support.hpp"

#include "quarn_sidecar/coordinator.hpp"
#include "quarn_test/expected.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace coordinator_test {

namespace {

using namespace quarn_sidecar;
using namespace quarn_sidecar::coordinator;
using namespace quarn_sidecar::testing;
using owner::GpuLease;
using owner::GpuOwner;

class ScriptedDeps final : public ResourceCoordinatorDeps {
public:
    boost::asio::awaitable<std::expected<ExclusiveHold, DepError>> acquire_exclusive() override {
        ++acquires;
        if (acquire_error) co_return std::unexpected(*acquire_error);
        ++holds_out;
        ExclusiveHold hold = [this]() -> boost::asio::awaitable<std::optional<DepError>> {
            --holds_out;
            co_return std::nullopt;
        };
        co_return hold;
    }
    boost::asio::awaitable<std::expected<bool, DepError>> stop_engine() override {
        ++stops;
        if (stop_error) co_return std::unexpected(*stop_error);
        co_return engine_running.exchange(false);
    }
    boost::asio::awaitable<std::expected<void, DepError>> start_engine() override {
        ++starts;
        if (start_error) co_return std::unexpected(*start_error);
        engine_running = true;
        co_return std::expected<void, DepError>{};
    }
    std::int64_t now() const override { return clock.load(); }

    std::atomic<std::int64_t> clock{1000};
    std::optional<DepError> acquire_error;
    std::optional<DepError> stop_error;
    std::optional<DepError> start_error;
    std::atomic<bool> engine_running{true};
    std::atomic<int> acquires{0};
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};
    std::atomic<int> holds_out{0};
};

class CoordinatorTest : public ::testing::Test {
public: // the table of refusals drives the fixture through a reference
    CoordinatorTest() : coordinator(ResourceCoordinator::create(deps, rt.executor())) {
        coordinator.subscribe([this](const ResourceState& s) {
            std::lock_guard lock(m);
            published.push_back(s);
        });
    }

    // Releases scheduled by dropped holds may still run: stop the run time before the members
    // the subscriber writes to go away.
    ~CoordinatorTest() override { rt.shutdown(); }

    std::expected<ResourceRelease, ResourceError> gpu_job(std::string label) {
        return rt.sync([&] { return coordinator.begin_gpu_job(label); });
    }
    std::expected<ResourceRelease, ResourceError> training() {
        return rt.sync([&] { return coordinator.begin_training(); });
    }
    std::expected<ResourceRelease, ResourceError> mutation() {
        return rt.sync([&] { return coordinator.begin_engine_mutation(); });
    }
    std::expected<void, ResourceError> release(const ResourceRelease& r) {
        return rt.sync([&] { return r.release(); });
    }
    std::vector<ResourceState> states() {
        std::lock_guard lock(m);
        return published;
    }

    std::shared_ptr<ScriptedDeps> deps = std::make_shared<ScriptedDeps>();
    TestRuntime rt;
    ResourceCoordinator coordinator;
    std::mutex m;
    std::vector<ResourceState> published;
};

TEST_F(CoordinatorTest, NewCoordinatorIsIdle) {
    const auto s = coordinator.snapshot();
    EXPECT_EQ(s, (ResourceState{ResourceStateName::Idle, std::nullopt, 1000}));
    EXPECT_EQ(quarn_json::to_string(s.to_json()), R"({"state":"idle","detail":null,"since":1000})");
    EXPECT_FALSE(coordinator.generation_refusal());
    EXPECT_FALSE(coordinator.gpu_lease());
    EXPECT_FALSE(coordinator.training_active());
}

TEST_F(CoordinatorTest, GeneratingIsPublishedOnlyOnChange) {
    deps->clock = 2000;
    coordinator.note_generating(true);
    coordinator.note_generating(true);
    deps->clock = 3000;
    coordinator.note_generating(false);
    EXPECT_EQ(states(),
              (std::vector<ResourceState>{{ResourceStateName::Generating, std::nullopt, 2000},
                                          {ResourceStateName::Idle, std::nullopt, 3000}}));
}

TEST_F(CoordinatorTest, TrainingOutranksAnEngineChange) {
    auto change = mutation();
    ASSERT_TRUE(change);
    EXPECT_EQ(coordinator.snapshot().state, ResourceStateName::EngineMutation);
    EXPECT_EQ(coordinator.generation_refusal(), "An engine change is in progress.");
    auto train = training();
    ASSERT_OK(train);
    EXPECT_TRUE(coordinator.training_active());
    const auto s = coordinator.snapshot();
    EXPECT_EQ(s.state, ResourceStateName::Training);
    EXPECT_EQ(s.detail, "Generation is paused while a training runs.");
    EXPECT_EQ(coordinator.generation_refusal(), "Generation is paused while a training runs.");
    auto refused = mutation();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "A training is already running.");
    ASSERT_TRUE(release(*train));
    ASSERT_TRUE(release(*change));
    EXPECT_EQ(coordinator.snapshot().state, ResourceStateName::Idle);
    EXPECT_EQ(deps->holds_out.load(), 0);
}

TEST_F(CoordinatorTest, GpuJobStopsAndRestartsTheEngine) {
    auto job = gpu_job("demucs");
    ASSERT_OK(job);
    EXPECT_TRUE(job->engine_stopped());
    EXPECT_FALSE(deps->engine_running);
    const auto s = coordinator.snapshot();
    EXPECT_EQ(s.state, ResourceStateName::EngineMutation);
    EXPECT_EQ(s.detail,
              "Generation is paused while stems are split on the GPU. It is back in a moment.");
    const auto lease = coordinator.gpu_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->owner, GpuOwner::processor("demucs"));
    EXPECT_EQ(lease->owner_since, 1000);
    EXPECT_EQ(deps->holds_out.load(), 1);

    const auto before = states().size();
    ASSERT_TRUE(release(*job));
    EXPECT_TRUE(deps->engine_running);
    EXPECT_EQ(deps->holds_out.load(), 0);
    EXPECT_FALSE(coordinator.gpu_lease());
    EXPECT_EQ(coordinator.snapshot().state, ResourceStateName::Idle);
    // Releasing again changes nothing.
    ASSERT_TRUE(release(*job));
    EXPECT_EQ(deps->starts.load(), 1);
    EXPECT_EQ(states().size(), before + 1);
}

TEST_F(CoordinatorTest, EngineThatWasNotRunningIsNotStartedAtRelease) {
    deps->engine_running = false;
    auto job = gpu_job("demucs");
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->engine_stopped());
    ASSERT_TRUE(release(*job));
    EXPECT_EQ(deps->starts.load(), 0);
}

TEST_F(CoordinatorTest, RefusalSentences) {
    struct Case {
        const char* name;
        std::function<void(CoordinatorTest&)> setup;
        std::function<std::expected<void, ResourceError>(CoordinatorTest&)> attempt;
        std::string text;
        bool with_lease;
    };
    std::vector<ResourceRelease> kept;
    std::vector<llm::LlmHold> llm_kept;
    const auto as_void = [](auto r) -> std::expected<void, ResourceError> {
        if (r) return {};
        return std::unexpected(r.error());
    };
    const std::vector<Case> cases{
        {"gpu job during training", [&](CoordinatorTest& t) { kept.push_back(*t.training()); },
         [&](CoordinatorTest& t) { return as_void(t.gpu_job("x")); },
         "Generation is paused while a training runs.", false},
        {"gpu job while another processor runs",
         [&](CoordinatorTest& t) { kept.push_back(*t.gpu_job("demucs")); },
         [&](CoordinatorTest& t) { return as_void(t.gpu_job("x")); },
         "The GPU is busy with the demucs processor. It is free again in a moment.", true},
        {"training during training", [&](CoordinatorTest& t) { kept.push_back(*t.training()); },
         [&](CoordinatorTest& t) { return as_void(t.training()); },
         "A training is already running.", false},
        {"training during a stem split",
         [&](CoordinatorTest& t) { kept.push_back(*t.gpu_job("demucs")); },
         [&](CoordinatorTest& t) { return as_void(t.training()); },
         "Training waits until the current stem split finishes.", false},
        {"training while the local model writes",
         [&](CoordinatorTest& t) { llm_kept.push_back(*t.coordinator.begin_llm("qwen")); },
         [&](CoordinatorTest& t) { return as_void(t.training()); },
         "The GPU is busy with the local model qwen. It is free again in a moment.", true},
        {"training with takes queued",
         [](CoordinatorTest& t) {
             t.deps->acquire_error = DepError{
                 "empty the generation queue before running an engine compatibility proof"};
         },
         [&](CoordinatorTest& t) { return as_void(t.training()); },
         "Training waits until the generation queue is empty. Finish, cancel, or clear queued "
         "takes first.",
         false},
        {"stem split with takes queued",
         [](CoordinatorTest& t) {
             t.deps->acquire_error = DepError{
                 "empty the generation queue before running an engine compatibility proof"};
         },
         [&](CoordinatorTest& t) { return as_void(t.gpu_job("demucs")); },
         "Stem separation waits until the generation queue is empty. Finish, cancel, or clear "
         "queued takes first.",
         false},
        {"stem split with the queue shut down",
         [](CoordinatorTest& t) {
             t.deps->acquire_error = DepError{"the generation queue has shut down"};
         },
         [&](CoordinatorTest& t) { return as_void(t.gpu_job("demucs")); },
         "the generation queue has shut down", false},
        {"training while a take is admitted",
         [](CoordinatorTest& t) {
             t.deps->acquire_error =
                 DepError{"engine changes are unavailable while generation work is being admitted"};
         },
         [&](CoordinatorTest& t) { return as_void(t.training()); },
         "engine changes are unavailable while generation work is being admitted", false},
        {"engine change with the queue shut down",
         [](CoordinatorTest& t) {
             t.deps->acquire_error = DepError{"the generation queue has shut down"};
         },
         [&](CoordinatorTest& t) { return as_void(t.mutation()); },
         "the generation queue has shut down", false},
        {"local model during training", [&](CoordinatorTest& t) { kept.push_back(*t.training()); },
         [&](CoordinatorTest& t) { return as_void(t.coordinator.begin_llm("qwen")); },
         "Generation is paused while a training runs.", true},
        {"local model during a stem split",
         [&](CoordinatorTest& t) { kept.push_back(*t.gpu_job("demucs")); },
         [&](CoordinatorTest& t) { return as_void(t.coordinator.begin_llm("qwen")); },
         "The GPU is busy with the demucs processor. It is free again in a moment.", true},
        {"local model during a take",
         [](CoordinatorTest& t) { t.coordinator.note_generating(true); },
         [&](CoordinatorTest& t) { return as_void(t.coordinator.begin_llm("qwen")); },
         "The GPU is busy with a take. The local model can write once it finishes.", false},
    };
    for (const auto& c : cases) {
        CoordinatorTest& t = *this;
        // A fresh coordinator per case over fresh dependencies.
        t.deps = std::make_shared<ScriptedDeps>();
        t.coordinator = ResourceCoordinator::create(t.deps, t.rt.executor());
        c.setup(t);
        auto refused = c.attempt(t);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().display(), c.text) << c.name;
        EXPECT_EQ(refused.error().lease().has_value(), c.with_lease) << c.name;
        for (auto& r : kept)
            ASSERT_TRUE(release(r)) << c.name;
        kept.clear();
        llm_kept.clear();
        EXPECT_EQ(t.deps->holds_out.load(), 0) << c.name;
    }
}

TEST_F(CoordinatorTest, FailedEngineStopGivesEverythingBack) {
    deps->stop_error = DepError{"engine did not stop"};
    auto refused = training();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "engine did not stop");
    EXPECT_EQ(refused.error().source(), DepError{"engine did not stop"});
    EXPECT_FALSE(coordinator.gpu_lease());
    EXPECT_EQ(deps->holds_out.load(), 0);
    EXPECT_FALSE(coordinator.training_active());
    deps->stop_error.reset();
    auto job = gpu_job("demucs"); // the GPU is free again
    ASSERT_TRUE(job);
    ASSERT_TRUE(release(*job));
}

TEST_F(CoordinatorTest, FailedEngineStartStillReleases) {
    auto train = training();
    ASSERT_TRUE(train);
    deps->start_error = DepError{"engine failed to start"};
    auto released = release(*train);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().display(), "engine failed to start");
    EXPECT_FALSE(coordinator.training_active());
    EXPECT_FALSE(coordinator.gpu_lease());
    EXPECT_EQ(deps->holds_out.load(), 0);
}

TEST_F(CoordinatorTest, EngineChangeIsGrantedBesideASplitOrTheLocalModel) {
    auto job = gpu_job("demucs");
    ASSERT_TRUE(job);
    auto hold = coordinator.begin_llm("qwen");
    EXPECT_FALSE(hold); // the split owns the GPU
    auto change = mutation();
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->engine_stopped());
    ASSERT_TRUE(release(*change));
    ASSERT_TRUE(release(*job));

    auto writing = coordinator.begin_llm("qwen");
    ASSERT_TRUE(writing);
    EXPECT_EQ(coordinator.generation_refusal(),
              "Generation waits while the local model is writing. It is free again in a moment.");
    auto again = mutation();
    ASSERT_TRUE(again);
    ASSERT_TRUE(release(*again));
    EXPECT_EQ(deps->starts.load(), 1); // only the split restarted the engine
}

TEST_F(CoordinatorTest, LocalModelStaysOwnerForFiveIdleMinutes) {
    auto first = coordinator.begin_llm("qwen");
    auto second = coordinator.begin_llm("qwen");
    ASSERT_TRUE(first && second);
    deps->clock = 5000;
    first->end();
    auto lease = coordinator.gpu_lease();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->owner, GpuOwner::local_model("qwen"));
    EXPECT_EQ(lease->owner_since, 1000);
    second->end();
    second->end(); // once only
    deps->clock = 5000 + 300000 - 1;
    EXPECT_TRUE(coordinator.gpu_lease());
    EXPECT_FALSE(coordinator.generation_refusal()); // idle: takes may start
    deps->clock = 5000 + 300000;
    EXPECT_FALSE(coordinator.gpu_lease());
    EXPECT_FALSE(coordinator.gpu_lease());
}

TEST_F(CoordinatorTest, IdleLocalModelGivesWay) {
    {
        auto hold = coordinator.begin_llm("qwen"); // ended when it goes out of scope
        ASSERT_TRUE(hold);
    }
    ASSERT_TRUE(coordinator.gpu_lease());
    auto job = gpu_job("demucs");
    ASSERT_OK(job);
    EXPECT_EQ(coordinator.gpu_lease()->owner, GpuOwner::processor("demucs"));
    ASSERT_TRUE(release(*job));

    { auto hold = coordinator.begin_llm("qwen"); }
    auto train = training();
    ASSERT_OK(train);
    ASSERT_TRUE(release(*train));

    // A running take ends an idle local model's ownership.
    { auto hold = coordinator.begin_llm("qwen"); }
    coordinator.note_generating(true);
    EXPECT_FALSE(coordinator.gpu_lease());
    coordinator.note_generating(false);

    // A new hold on an idle local model keeps its start and drops the deadline.
    deps->clock = 2000;
    { auto hold = coordinator.begin_llm("qwen"); }
    deps->clock = 3000;
    auto again = coordinator.begin_llm("qwen");
    ASSERT_TRUE(again);
    EXPECT_EQ(coordinator.gpu_lease()->owner_since, 2000);
    deps->clock = 10'000'000;
    EXPECT_TRUE(coordinator.gpu_lease()); // held: no deadline

    // While a take runs, the owning local model may still write.
    coordinator.note_generating(true);
    EXPECT_TRUE(coordinator.begin_llm("qwen"));
}

TEST_F(CoordinatorTest, HoldDroppedWithoutReleaseIsGivenBack) {
    {
        auto job = gpu_job("demucs");
        ASSERT_TRUE(job);
        EXPECT_FALSE(deps->engine_running);
    }
    EXPECT_TRUE(eventually([&] { return deps->holds_out.load() == 0 && deps->engine_running; }));
    EXPECT_TRUE(
        eventually([&] { return coordinator.snapshot().state == ResourceStateName::Idle; }));
    EXPECT_FALSE(coordinator.gpu_lease());
}

TEST_F(CoordinatorTest, SubscribersMayCallBack) {
    std::atomic<int> calls{0};
    coordinator.subscribe([&](const ResourceState&) {
        ++calls;
        (void)coordinator.snapshot();
        (void)coordinator.gpu_lease();
    });
    coordinator.note_generating(true);
    EXPECT_EQ(calls.load(), 1);
}

TEST(GpuOwnerTest, LabelsAndKinds) {
    const std::vector<std::tuple<GpuOwner, std::string, std::string>> cases{
        {GpuOwner::training(), "a training", "training"},
        {GpuOwner::processor("demucs"), "the demucs processor", "processor"},
        {GpuOwner::engine("ace"), "the ace engine", "engine"},
        {GpuOwner::derive("t1"), "a derived take on t1", "derive"},
        {GpuOwner::local_model("qwen"), "the local model qwen", "llm"},
    };
    for (const auto& [o, label, kind] : cases) {
        EXPECT_EQ(o.label(), label);
        EXPECT_EQ(o.kind_name(), kind);
    }
    const auto busy = owner::gpu_busy(GpuLease{GpuOwner::engine("ace"), 7});
    EXPECT_EQ(busy.display(), "The GPU is busy with the ace engine. It is free again in a moment.");
    EXPECT_EQ(busy.lease(), (GpuLease{GpuOwner::engine("ace"), 7}));
}

} // namespace

} // namespace coordinator_test
