#pragma once
// The one interface between the generation queue and any music engine driver.
//
// The queue holds a single provider, the engine registry, which forwards every call to the driver
// that owns the job or to the selected engine's driver. Drivers implement EngineProvider; the
// registry also implements target::EngineTargetProvider.
//
// Implementations are shared (std::shared_ptr) and called from many tasks at once: every
// operation is const and safe on any thread; implementations guard their own state. Asynchronous
// operations are coroutines on the caller's executor; `start_generate` returns at once and
// `settled` is the only way to wait for a job's end.
#include "quarn_contract/engine.hpp"
#include "quarn_contract/engine_info.hpp"
#include "quarn_engine_api/provider_error.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quarn_engine_api::provider {

using quarn_contract::engine::GenerateRequest;
using quarn_contract::engine::JobState;
using quarn_contract::engine_info::EngineInfo;

template <class T> using ProviderResult = std::expected<T, EngineProviderError>;
template <class T> using Async = boost::asio::awaitable<ProviderResult<T>>;

// The two fully resolved requests of a blind comparison: control first, candidate second.
struct ComparisonPair {
    GenerateRequest control;
    GenerateRequest candidate;

    bool operator==(const ComparisonPair&) const = default;
};

// The candidate side of a blind comparison, as the queue reads it from a channel's arguments.
struct ComparisonVariant {
    std::optional<double> steps;
    std::optional<double> guidance;
    std::string profile_id; // 1 to 128 UTF-16 code units, checked by the queue

    bool operator==(const ComparisonVariant&) const = default;
};

// The outcome of starting a job: its identifier, or the engine's refusal as a text.
using StartResult = std::expected<std::string, std::string>;

// How a queued request is checked and how blind comparisons are formed.
class QueueRecipeRules {
public:
    virtual ~QueueRecipeRules() = default;

    // Why the stored request is not in the resolved form the engine runs; none when it is.
    virtual std::optional<std::string>
    canonical_request_error(const quarn_json::Value& request) const = 0;
    // Whether a stored comparison blueprint is well formed for this engine.
    virtual bool valid_blueprint(std::string_view blueprint) const = 0;
    // Whether the request is the control take of a blind comparison.
    virtual bool is_comparison_control(const GenerateRequest& request) const = 0;
    // Why the two requests cannot run as a comparison pair; none when they can.
    virtual std::optional<std::string>
    comparison_recipe_error(const GenerateRequest& control,
                            const GenerateRequest& candidate) const = 0;
};

class EngineProvider : public QueueRecipeRules {
public:
    // A fixed identifier of the implementation.
    virtual std::string id() const = 0;
    // What the engine offers and its runtime state, for the renderer.
    virtual Async<EngineInfo> engine_info() const = 0;
    // The plug-in id of the engine this provider currently stands for.
    virtual std::optional<std::string> active_engine_id() const = 0;
    // Why the request may not be queued; none when it may.
    virtual std::optional<std::string> request_error(const quarn_json::Value& request) const = 0;
    // The request with every open choice fixed, as it will be stored and run.
    virtual Async<GenerateRequest> resolve_queued_request(GenerateRequest request) const = 0;
    // Control and candidate of a blind comparison built from one request.
    virtual Async<ComparisonPair> resolve_comparison_pair(GenerateRequest request,
                                                          ComparisonVariant variant) const = 0;

    // Starts one job and returns at once; the job runs in the background.
    virtual StartResult start_generate(GenerateRequest request,
                                       std::optional<std::string> blueprint) const = 0;
    // The current state of a job this provider knows; a failure text for an unknown job.
    virtual std::expected<JobState, std::string> job_state(std::string_view job_id) const = 0;
    // Completes when the job has come to rest, with its final state; none for an unknown job.
    virtual Async<std::optional<JobState>> settled(std::string job_id) const = 0;
    // Asks the engine to cancel the job.
    virtual Async<void> cancel_direct(std::string job_id) const = 0;
    // Ends this provider's running job, if any, with the code and message; gives its id.
    virtual Async<std::optional<std::string>> abort_active(std::string code,
                                                           std::string message) const = 0;
    // The comparison blueprint of the job, if the provider has one.
    virtual std::optional<std::string> blueprint(std::string_view job_id) const = 0;
};

} // namespace quarn_engine_api::provider
