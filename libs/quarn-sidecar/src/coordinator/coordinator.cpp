#include "quarn_sidecar/coordinator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

namespace quarn_sidecar::coordinator {

namespace asio = boost::asio;
using owner::GpuLease;
using owner::GpuOwner;
using owner::OwnerKind;

struct Inner {
    Inner(std::shared_ptr<ResourceCoordinatorDeps> d, asio::any_io_executor e)
        : deps(std::move(d)), executor(std::move(e)) {}

    std::shared_ptr<ResourceCoordinatorDeps> deps;
    asio::any_io_executor executor;

    mutable std::mutex state_mutex;
    State state; // guarded by state_mutex

    std::mutex subscribers_mutex;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Subscriber>>> subscribers;
    std::atomic<std::uint64_t> next_subscriber{0};

    static ResourceState snapshot_of(const State& s) {
        if (s.training)
            return {ResourceStateName::Training, std::string(kTrainingSentence), s.since};
        if (s.engine_mutations > 0)
            return {ResourceStateName::EngineMutation, std::string(kEngineChangeSentence), s.since};
        if (s.gpu_jobs > 0)
            return {ResourceStateName::EngineMutation, std::string(kGpuJobSentence), s.since};
        return {s.generating ? ResourceStateName::Generating : ResourceStateName::Idle,
                std::nullopt, s.since};
    }

    // Applies the mutation under the state lock; when it reports a change, stamps `since` and
    // publishes the new state to every subscriber with no lock held.
    template <class Mutation> void change(Mutation mutation) {
        ResourceState published;
        {
            std::lock_guard lock(state_mutex);
            if (!mutation(state)) return;
            state.since = deps->now();
            published = snapshot_of(state);
        }
        std::vector<std::shared_ptr<const Subscriber>> copies;
        {
            std::lock_guard lock(subscribers_mutex);
            for (const auto& [number, callback] : subscribers)
                copies.push_back(callback);
        }
        for (const auto& callback : copies)
            (*callback)(published);
    }

    // The owner when it is granted now, else the lease that holds the GPU.
    std::optional<GpuLease> reserve(GpuOwner requested) {
        const std::int64_t now = deps->now();
        std::lock_guard lock(state_mutex);
        if (state.owner && state.owner->kind == OwnerKind::LocalModel && state.llm_idle_until &&
            state.llm_holds == 0) {
            state.owner.reset();
            state.llm_idle_until.reset();
        }
        if (!state.owner) {
            state.owner = std::move(requested);
            state.owner_since = now;
            return std::nullopt;
        }
        return GpuLease{*state.owner, state.owner_since};
    }

    void unreserve() {
        std::lock_guard lock(state_mutex);
        state.owner.reset();
    }

    // Stops the engine; on failure the queue's hold is given back and the reservation dropped.
    asio::awaitable<std::expected<std::pair<bool, ExclusiveHold>, ResourceError>>
    stop_engine_or_release(ExclusiveHold hold) {
        auto stopped = co_await deps->stop_engine();
        if (stopped) co_return std::pair<bool, ExclusiveHold>{*stopped, std::move(hold)};
        auto give_back = hold();
        (void)co_await std::move(give_back);
        unreserve();
        co_return std::unexpected(ResourceError::from_dep(std::move(stopped.error())));
    }
};

struct ReleaseInner {
    ReleaseInner(std::shared_ptr<Inner> c, HoldKind k, bool stopped, ExclusiveHold h)
        : coordinator(std::move(c)), kind(k), engine_stopped(stopped), hold(std::move(h)) {}

    // A hold nobody released is given back on the coordinator's executor.
    ~ReleaseInner() {
        if (released.exchange(true)) return;
        auto finishing = finish(coordinator, kind, engine_stopped, take_hold());
        asio::co_spawn(
            coordinator->executor,
            [op = std::move(finishing)]() mutable -> asio::awaitable<void> {
                (void)co_await std::move(op);
            },
            asio::detached);
    }

    std::optional<ExclusiveHold> take_hold() {
        std::lock_guard lock(hold_mutex);
        if (!hold) return std::nullopt;
        std::optional<ExclusiveHold> out(std::move(hold));
        hold = nullptr;
        return out;
    }

    static asio::awaitable<std::expected<void, ResourceError>>
    finish(std::shared_ptr<Inner> coordinator, HoldKind kind, bool engine_stopped,
           std::optional<ExclusiveHold> hold) {
        std::optional<DepError> start_error;
        if (kind != HoldKind::EngineChange && engine_stopped) {
            auto started = co_await coordinator->deps->start_engine();
            if (!started) start_error = std::move(started.error());
        }
        coordinator->change([kind](State& s) {
            switch (kind) {
            case HoldKind::Training:
                s.training = false;
                s.owner.reset();
                break;
            case HoldKind::GpuJob:
                if (s.gpu_jobs > 0) --s.gpu_jobs;
                s.owner.reset();
                break;
            case HoldKind::EngineChange:
                if (s.engine_mutations > 0) --s.engine_mutations;
                break;
            }
            return true;
        });
        if (hold && *hold) {
            auto give_back = (*hold)();
            (void)co_await std::move(give_back);
        }
        if (start_error)
            co_return std::unexpected(ResourceError::from_dep(std::move(*start_error)));
        co_return std::expected<void, ResourceError>{};
    }

    std::shared_ptr<Inner> coordinator;
    HoldKind kind;
    bool engine_stopped;
    std::atomic<bool> released{false};
    std::mutex hold_mutex;
    ExclusiveHold hold; // guarded by hold_mutex
};

std::int64_t ResourceCoordinatorDeps::now() const {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return duration_cast<seconds>(since).count() * 1000 +
           (duration_cast<nanoseconds>(since).count() % 1000000000) / 1000000;
}

std::string_view state_name(ResourceStateName name) {
    switch (name) {
    case ResourceStateName::Idle:
        return "idle";
    case ResourceStateName::Generating:
        return "generating";
    case ResourceStateName::Training:
        return "training";
    case ResourceStateName::EngineMutation:
        return "engine-mutation";
    }
    return "idle";
}

quarn_json::Value ResourceState::to_json() const {
    quarn_json::Object o;
    o["state"] = boost::json::string_view(state_name(state));
    if (detail)
        o["detail"] = boost::json::string_view(*detail);
    else
        o["detail"] = nullptr;
    o["since"] = quarn_json::make_signed(since);
    return quarn_json::Value(std::move(o));
}

// ---- ResourceRelease --------------------------------------------------------------------------

asio::awaitable<std::expected<void, ResourceError>> ResourceRelease::release() const {
    if (inner_->released.exchange(true)) co_return std::expected<void, ResourceError>{};
    auto finishing = ReleaseInner::finish(inner_->coordinator, inner_->kind, inner_->engine_stopped,
                                          inner_->take_hold());
    co_return co_await std::move(finishing);
}

HoldKind ResourceRelease::kind() const {
    return inner_->kind;
}

bool ResourceRelease::engine_stopped() const {
    return inner_->engine_stopped;
}

// ---- LlmHold ----------------------------------------------------------------------------------

namespace llm {

LlmHold::LlmHold(std::shared_ptr<Inner> coordinator) : coordinator_(std::move(coordinator)) {}

LlmHold::LlmHold(LlmHold&& other) noexcept
    : coordinator_(std::move(other.coordinator_)), released_(other.released_.exchange(true)) {}

LlmHold& LlmHold::operator=(LlmHold&& other) noexcept {
    if (this != &other) {
        end();
        coordinator_ = std::move(other.coordinator_);
        released_.store(other.released_.exchange(true));
    }
    return *this;
}

void LlmHold::end() noexcept {
    if (!coordinator_ || released_.exchange(true)) return;
    auto& inner = *coordinator_;
    const std::int64_t now = inner.deps->now();
    inner.change([now](State& s) {
        const std::uint32_t before = s.llm_holds;
        if (s.llm_holds > 0) --s.llm_holds;
        if (before <= 1 && s.owner && s.owner->kind == OwnerKind::LocalModel)
            s.llm_idle_until = now + kIdleMillis;
        return true;
    });
}

} // namespace llm

// ---- ResourceCoordinator ----------------------------------------------------------------------

ResourceCoordinator ResourceCoordinator::create(std::shared_ptr<ResourceCoordinatorDeps> deps,
                                                asio::any_io_executor executor) {
    auto inner = std::make_shared<Inner>(std::move(deps), std::move(executor));
    inner->state.since = inner->deps->now();
    return ResourceCoordinator(std::move(inner));
}

Subscription ResourceCoordinator::subscribe(Subscriber callback) const {
    const std::uint64_t number = inner_->next_subscriber.fetch_add(1);
    auto shared = std::make_shared<const Subscriber>(std::move(callback));
    {
        std::lock_guard lock(inner_->subscribers_mutex);
        inner_->subscribers.emplace_back(number, std::move(shared));
    }
    return Subscription{inner_, number};
}

ResourceState ResourceCoordinator::snapshot() const {
    std::lock_guard lock(inner_->state_mutex);
    return Inner::snapshot_of(inner_->state);
}

std::optional<std::string> ResourceCoordinator::generation_refusal() const {
    std::lock_guard lock(inner_->state_mutex);
    const State& s = inner_->state;
    if (s.training) return std::string(kTrainingSentence);
    if (s.engine_mutations > 0) return std::string(kEngineChangeSentence);
    if (s.gpu_jobs > 0) return std::string(kGpuJobSentence);
    if (s.owner && s.owner->kind == OwnerKind::LocalModel && s.llm_holds > 0)
        return std::string(kLlmWritingSentence);
    return std::nullopt;
}

bool ResourceCoordinator::training_active() const {
    std::lock_guard lock(inner_->state_mutex);
    return inner_->state.training;
}

void ResourceCoordinator::note_generating(bool generating) const {
    inner_->change([generating](State& s) {
        if (s.generating == generating) return false;
        s.generating = generating;
        if (generating && s.owner && s.owner->kind == OwnerKind::LocalModel && s.llm_idle_until &&
            s.llm_holds == 0) {
            s.owner.reset();
            s.llm_idle_until.reset();
        }
        return true;
    });
}

std::optional<GpuLease> ResourceCoordinator::gpu_lease() const {
    const std::int64_t now = inner_->deps->now();
    std::lock_guard lock(inner_->state_mutex);
    State& s = inner_->state;
    if (!s.owner) return std::nullopt;
    if (s.owner->kind == OwnerKind::LocalModel && s.llm_idle_until) {
        if (s.llm_holds > 0 || now < *s.llm_idle_until) return GpuLease{*s.owner, s.owner_since};
        s.owner.reset();
        s.llm_idle_until.reset();
        return std::nullopt;
    }
    return GpuLease{*s.owner, s.owner_since};
}

asio::awaitable<std::expected<ResourceRelease, ResourceError>>
ResourceCoordinator::begin_gpu_job(std::string label) const {
    auto inner = inner_;
    if (training_active())
        co_return std::unexpected(ResourceError::refusal(std::string(kTrainingSentence)));
    if (auto busy = inner->reserve(GpuOwner::processor(std::move(label)))) {
        if (busy->owner.kind == OwnerKind::Training)
            co_return std::unexpected(ResourceError::refusal(std::string(kTrainingSentence)));
        co_return std::unexpected(owner::gpu_busy(*busy));
    }
    auto hold = co_await inner->deps->acquire_exclusive();
    if (!hold) {
        inner->unreserve();
        // The queue's own refusal speaks of engine proofs; a split gets a sentence of its own.
        if (hold.error().message.find("empty the generation queue") != std::string::npos)
            co_return std::unexpected(ResourceError::refusal(std::string(kStemWaitsQueueSentence)));
        co_return std::unexpected(ResourceError::from_dep(std::move(hold.error())));
    }
    auto stopping = inner->stop_engine_or_release(std::move(*hold));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    inner->change([](State& s) {
        ++s.gpu_jobs;
        return true;
    });
    co_return ResourceRelease(std::make_shared<ReleaseInner>(
        inner, HoldKind::GpuJob, stopped->first, std::move(stopped->second)));
}

asio::awaitable<std::expected<ResourceRelease, ResourceError>>
ResourceCoordinator::begin_training() const {
    auto inner = inner_;
    if (auto busy = inner->reserve(GpuOwner::training())) {
        switch (busy->owner.kind) {
        case OwnerKind::Training:
            co_return std::unexpected(
                ResourceError::refusal(std::string(kTrainingRunningSentence)));
        case OwnerKind::LocalModel:
            co_return std::unexpected(owner::gpu_busy(*busy));
        default:
            co_return std::unexpected(
                ResourceError::refusal(std::string(kTrainingWaitsSplitSentence)));
        }
    }
    auto hold = co_await inner->deps->acquire_exclusive();
    if (!hold) {
        inner->unreserve();
        if (hold.error().message.find("empty the generation queue") != std::string::npos)
            co_return std::unexpected(
                ResourceError::refusal(std::string(kTrainingWaitsQueueSentence)));
        co_return std::unexpected(ResourceError::from_dep(std::move(hold.error())));
    }
    auto stopping = inner->stop_engine_or_release(std::move(*hold));
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    inner->change([](State& s) {
        s.training = true;
        return true;
    });
    co_return ResourceRelease(std::make_shared<ReleaseInner>(
        inner, HoldKind::Training, stopped->first, std::move(stopped->second)));
}

asio::awaitable<std::expected<ResourceRelease, ResourceError>>
ResourceCoordinator::begin_engine_mutation() const {
    auto inner = inner_;
    if (training_active())
        co_return std::unexpected(ResourceError::refusal(std::string(kTrainingRunningSentence)));
    auto hold = co_await inner->deps->acquire_exclusive();
    if (!hold) co_return std::unexpected(ResourceError::from_dep(std::move(hold.error())));
    inner->change([](State& s) {
        ++s.engine_mutations;
        return true;
    });
    co_return ResourceRelease(
        std::make_shared<ReleaseInner>(inner, HoldKind::EngineChange, false, std::move(*hold)));
}

std::expected<llm::LlmHold, ResourceError> ResourceCoordinator::begin_llm(std::string label) const {
    const std::int64_t now = inner_->deps->now();
    std::optional<ResourceError> refused;
    ResourceState published;
    {
        std::lock_guard lock(inner_->state_mutex);
        State& s = inner_->state;
        if (s.owner && s.owner->kind == OwnerKind::LocalModel && s.llm_idle_until &&
            s.llm_holds == 0 && now >= *s.llm_idle_until) {
            s.owner.reset();
            s.llm_idle_until.reset();
        }
        if (s.training) {
            refused = s.owner ? ResourceError::busy(GpuLease{*s.owner, s.owner_since},
                                                    std::string(kTrainingSentence))
                              : ResourceError::refusal(std::string(kTrainingSentence));
        } else if (s.owner && s.owner->kind != OwnerKind::LocalModel) {
            refused = owner::gpu_busy(GpuLease{*s.owner, s.owner_since});
        } else if (s.generating && !(s.owner && s.owner->kind == OwnerKind::LocalModel)) {
            refused = ResourceError::refusal(std::string(kLlmTakeSentence));
        } else {
            const bool already = s.owner && s.owner->kind == OwnerKind::LocalModel;
            s.owner = GpuOwner::local_model(std::move(label));
            if (!already) s.owner_since = now;
            ++s.llm_holds;
            s.llm_idle_until.reset();
        }
    }
    if (refused) return std::unexpected(std::move(*refused));
    // Published as by a change, with a fresh `since`.
    inner_->change([](State&) { return true; });
    return llm::LlmHold(inner_);
}

} // namespace quarn_sidecar::coordinator
