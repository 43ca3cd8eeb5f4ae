#include "quarn_queue/adapter.hpp"

#include "quarn_engine_api/js_json.hpp"

namespace quarn_queue::adapter {

using quarn_contract::engine::JobStatus;
using quarn_engine_api::provider::EngineProviderError;

std::shared_ptr<const quarn_engine_api::provider::QueueRecipeRules>
EngineTargetAdapter::recipe_rules() const {
    return std::make_shared<ProviderRecipeRules>(provider_);
}

std::expected<std::string, EngineProviderError>
EngineTargetAdapter::start(types::QueueRequest request, std::optional<std::string> blueprint,
                           std::optional<types::QueueTarget> target) {
    std::optional<service::GenerateRequest> take;
    if (const auto* typed = request.generation()) {
        take = *typed;
    } else {
        auto read = quarn_engine_api::js_json::decode_request(*request.json());
        if (!read) return std::unexpected(std::move(read.error()));
        take = std::move(*read);
    }
    std::optional<std::string> engine_id;
    if (target) engine_id = target->plugin_id;
    auto started =
        provider_->start_generate_for(std::move(*take), std::move(blueprint), std::move(target));
    if (!started) return std::unexpected(started.error());
    if (!*started) return std::unexpected(EngineProviderError::msg(started->error()));
    const std::string job = **started;
    if (!engine_id) engine_id = provider_->active_engine_id();
    if (!engine_id) return job;
    std::lock_guard lock(mutex_);
    job_engines_.insert_or_assign(job, *engine_id);
    return job;
}

std::optional<types::JobState> EngineTargetAdapter::state(std::string_view job_id) {
    auto s = provider_->job_state(job_id);
    if (!s) return std::nullopt;
    return std::move(*s);
}

boost::asio::awaitable<std::expected<std::optional<types::JobState>, EngineProviderError>>
EngineTargetAdapter::settled(std::string job_id) {
    auto op = provider_->settled(job_id);
    auto answer = co_await std::move(op);
    if (!answer) co_return std::unexpected(answer.error());
    std::optional<std::string> engine;
    {
        std::lock_guard lock(mutex_);
        if (auto it = job_engines_.find(job_id); it != job_engines_.end()) {
            engine = std::move(it->second);
            job_engines_.erase(it);
        }
    }
    if (engine && *answer && (*answer)->status == JobStatus::Done && take_done_)
        take_done_(*engine);
    co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<void, EngineProviderError>>
EngineTargetAdapter::cancel(std::string job_id) {
    auto op = provider_->cancel_direct(std::move(job_id));
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(done.error());
    co_return std::expected<void, EngineProviderError>{};
}

std::optional<std::string> EngineTargetAdapter::blueprint(std::string_view job_id) {
    return provider_->blueprint(job_id);
}

std::optional<std::string>
EngineTargetAdapter::request_error(const quarn_json::Value& request) const {
    return provider_->request_error(request);
}

boost::asio::awaitable<std::expected<service::GenerateRequest, EngineProviderError>>
EngineTargetAdapter::resolve_queued_request(service::GenerateRequest request) const {
    auto op = provider_->resolve_queued_request(std::move(request));
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<service::ComparisonPair, EngineProviderError>>
EngineTargetAdapter::resolve_comparison_pair(service::GenerateRequest request,
                                             service::ComparisonVariant variant) const {
    auto op = provider_->resolve_comparison_pair(std::move(request), std::move(variant));
    co_return co_await std::move(op);
}

std::expected<std::optional<types::QueueTarget>, EngineProviderError>
EngineTargetAdapter::current_target() const {
    auto target = provider_->current_target();
    if (!target) return std::unexpected(target.error());
    return std::move(*target);
}

boost::asio::awaitable<std::expected<void, EngineProviderError>>
EngineTargetAdapter::abort_active(std::string code, std::string message) const {
    auto op = provider_->abort_active(std::move(code), std::move(message));
    auto aborted = co_await std::move(op);
    if (!aborted) co_return std::unexpected(aborted.error());
    co_return std::expected<void, EngineProviderError>{};
}

std::size_t EngineTargetAdapter::recorded_jobs() const {
    std::lock_guard lock(mutex_);
    return job_engines_.size();
}

} // namespace quarn_queue::adapter
