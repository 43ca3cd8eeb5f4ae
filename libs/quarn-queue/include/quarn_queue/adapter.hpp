#pragma once
// The queue's one bridge to the engines: the engine registry's target provider seen as the
// queue's engine, as the service's admission interface and as the store's recipe rules. It
// remembers which engine each job ran on and reports finished takes on it.
#include "quarn_engine_api/target.hpp"
#include "quarn_queue/service.hpp"
#include "quarn_queue/types.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quarn_queue::adapter {

using quarn_engine_api::target::EngineTargetProvider;

class EngineTargetAdapter final : public types::QueueEngine, public service::QueueAdmission {
public:
    using TakeDone = std::function<void(const std::string& plugin_id)>;

    explicit EngineTargetAdapter(std::shared_ptr<const EngineTargetProvider> provider)
        : provider_(std::move(provider)) {}

    // Set before the adapter is shared: the callback is read without a lock.
    EngineTargetAdapter& with_take_done(TakeDone callback) {
        take_done_ = std::move(callback);
        return *this;
    }
    std::shared_ptr<const quarn_engine_api::provider::QueueRecipeRules> recipe_rules() const;

    // QueueEngine
    // A request kept as JSON is read first (failure: "generation request is invalid: ...", and
    // nothing starts).
    std::expected<std::string, error::EngineProviderError>
    start(types::QueueRequest request, std::optional<std::string> blueprint,
          std::optional<types::QueueTarget> target) override;
    std::optional<types::JobState> state(std::string_view job_id) override;
    boost::asio::awaitable<
        std::expected<std::optional<types::JobState>, error::EngineProviderError>>
    settled(std::string job_id) override;
    boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
    cancel(std::string job_id) override;
    std::optional<std::string> blueprint(std::string_view job_id) override;

    // QueueAdmission
    std::optional<std::string> request_error(const quarn_json::Value& request) const override;
    boost::asio::awaitable<std::expected<service::GenerateRequest, error::EngineProviderError>>
    resolve_queued_request(service::GenerateRequest request) const override;
    boost::asio::awaitable<std::expected<service::ComparisonPair, error::EngineProviderError>>
    resolve_comparison_pair(service::GenerateRequest request,
                            service::ComparisonVariant variant) const override;
    std::expected<std::optional<types::QueueTarget>, error::EngineProviderError>
    current_target() const override;
    boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
    abort_active(std::string code, std::string message) const override;

    // Rows of jobs started here and not yet settled through here.
    std::size_t recorded_jobs() const;

private:
    std::shared_ptr<const EngineTargetProvider> provider_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> job_engines_;
    TakeDone take_done_;
};

// The provider's recipe rules, unchanged, for the queue document store.
class ProviderRecipeRules final : public quarn_engine_api::provider::QueueRecipeRules {
public:
    explicit ProviderRecipeRules(std::shared_ptr<const EngineTargetProvider> provider)
        : provider_(std::move(provider)) {}
    std::optional<std::string>
    canonical_request_error(const quarn_json::Value& request) const override {
        return provider_->canonical_request_error(request);
    }
    bool valid_blueprint(std::string_view blueprint) const override {
        return provider_->valid_blueprint(blueprint);
    }
    bool is_comparison_control(
        const quarn_engine_api::provider::GenerateRequest& request) const override {
        return provider_->is_comparison_control(request);
    }
    std::optional<std::string> comparison_recipe_error(
        const quarn_engine_api::provider::GenerateRequest& control,
        const quarn_engine_api::provider::GenerateRequest& candidate) const override {
        return provider_->comparison_recipe_error(control, candidate);
    }

private:
    std::shared_ptr<const EngineTargetProvider> provider_;
};

} // namespace quarn_queue::adapter
