#pragma once
// The single arbiter of the machine's GPU between generation takes, GPU jobs of processors
// (stem splits), trainings, engine changes and the local text model. It keeps who owns the GPU
// and how many holds of each kind are open, tells whether generation may start, hands out
// release handles, and publishes a three-field state after every change. Holding the queue
// still and stopping or starting the engine are the dependencies' work.
#include "quarn_sidecar/coordinator/llm.hpp"
#include "quarn_sidecar/coordinator/owner.hpp"

#include "quarn_json/value.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_sidecar::coordinator {

// The generation queue's exclusive hold: runs once to give the queue back.
using ExclusiveHold = std::move_only_function<boost::asio::awaitable<std::optional<DepError>>()>;

class ResourceCoordinatorDeps {
public:
    virtual ~ResourceCoordinatorDeps() = default;
    // While the hold is open the queue admits no new take.
    virtual boost::asio::awaitable<std::expected<ExclusiveHold, DepError>> acquire_exclusive() = 0;
    // Whether an engine sidecar was running and has been stopped.
    virtual boost::asio::awaitable<std::expected<bool, DepError>> stop_engine() = 0;
    virtual boost::asio::awaitable<std::expected<void, DepError>> start_engine() = 0;
    // Milliseconds since the epoch; 0 before it.
    virtual std::int64_t now() const;
};

enum class ResourceStateName : std::uint8_t { Idle, Generating, Training, EngineMutation };

struct ResourceState {
    ResourceStateName state = ResourceStateName::Idle;
    std::optional<std::string> detail;
    std::int64_t since = 0;

    bool operator==(const ResourceState&) const = default;
    // {"state", "detail", "since"}; detail null when absent.
    quarn_json::Value to_json() const;
};

// "idle", "generating", "training", "engine-mutation".
std::string_view state_name(ResourceStateName name);

struct State {
    std::optional<owner::GpuOwner> owner;
    std::int64_t owner_since = 0;
    std::optional<std::int64_t> llm_idle_until;
    std::uint32_t llm_holds = 0;
    std::uint32_t gpu_jobs = 0;
    std::uint32_t engine_mutations = 0;
    bool training = false;
    bool generating = false;
    std::int64_t since = 0;
};

using Subscriber = std::function<void(const ResourceState&)>;

struct Subscription {
    std::weak_ptr<Inner> coordinator;
    std::uint64_t number = 0;
};

enum class HoldKind : std::uint8_t { Training, GpuJob, EngineChange };

struct ReleaseInner;

// A granted hold. Copies share it; `release` gives it back once. A hold dropped without
// `release` is given back all the same, on the coordinator's executor.
class ResourceRelease {
public:
    boost::asio::awaitable<std::expected<void, ResourceError>> release() const;
    HoldKind kind() const;
    bool engine_stopped() const;

    explicit ResourceRelease(std::shared_ptr<ReleaseInner> inner) : inner_(std::move(inner)) {}

private:
    std::shared_ptr<ReleaseInner> inner_;
};

class ResourceCoordinator {
public:
    static ResourceCoordinator create(std::shared_ptr<ResourceCoordinatorDeps> deps,
                                      boost::asio::any_io_executor executor);

    // The callback sees every published state from now on (not the current one).
    Subscription subscribe(Subscriber callback) const;
    ResourceState snapshot() const;
    std::optional<std::string> generation_refusal() const;
    bool training_active() const;
    void note_generating(bool generating) const;
    std::optional<owner::GpuLease> gpu_lease() const;

    boost::asio::awaitable<std::expected<ResourceRelease, ResourceError>>
    begin_gpu_job(std::string label) const;
    boost::asio::awaitable<std::expected<ResourceRelease, ResourceError>> begin_training() const;
    boost::asio::awaitable<std::expected<ResourceRelease, ResourceError>>
    begin_engine_mutation() const;
    std::expected<llm::LlmHold, ResourceError> begin_llm(std::string label) const;

    explicit ResourceCoordinator(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

private:
    std::shared_ptr<Inner> inner_;
};

inline constexpr std::string_view kTrainingSentence = "Generation is paused while a training runs.";
inline constexpr std::string_view kEngineChangeSentence = "An engine change is in progress.";
inline constexpr std::string_view kGpuJobSentence =
    "Generation is paused while stems are split on the GPU. It is back in a moment.";
inline constexpr std::string_view kLlmWritingSentence =
    "Generation waits while the local model is writing. It is free again in a moment.";
inline constexpr std::string_view kTrainingRunningSentence = "A training is already running.";
inline constexpr std::string_view kTrainingWaitsSplitSentence =
    "Training waits until the current stem split finishes.";
inline constexpr std::string_view kTrainingWaitsQueueSentence =
    "Training waits until the generation queue is empty. Finish, cancel, or clear queued takes "
    "first.";
inline constexpr std::string_view kStemWaitsQueueSentence =
    "Stem separation waits until the generation queue is empty. Finish, cancel, or clear queued "
    "takes first.";
inline constexpr std::string_view kLlmTakeSentence =
    "The GPU is busy with a take. The local model can write once it finishes.";

} // namespace quarn_sidecar::coordinator
