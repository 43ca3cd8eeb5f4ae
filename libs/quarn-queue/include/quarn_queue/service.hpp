#pragma once
// The queue service the channels use: request validation against the active engine, blind A/B
// pairs, editing with resolution, and the reaction to the engine sidecar's life-cycle events.
#include "quarn_engine_api/provider.hpp"
#include "quarn_queue/scheduler.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_queue::service {

using quarn_engine_api::provider::ComparisonPair;
using quarn_engine_api::provider::ComparisonVariant;
using quarn_engine_api::provider::GenerateRequest;
using scheduler::Result;

// The engine target as the service needs it before a request is queued.
class QueueAdmission {
public:
    virtual ~QueueAdmission() = default;
    // Why the request a channel brings may not be queued; none when it may.
    virtual std::optional<std::string> request_error(const quarn_json::Value& request) const = 0;
    virtual boost::asio::awaitable<std::expected<GenerateRequest, error::EngineProviderError>>
    resolve_queued_request(GenerateRequest request) const = 0;
    virtual boost::asio::awaitable<std::expected<ComparisonPair, error::EngineProviderError>>
    resolve_comparison_pair(GenerateRequest request, ComparisonVariant variant) const = 0;
    virtual std::expected<std::optional<types::QueueTarget>, error::EngineProviderError>
    current_target() const = 0;
    virtual boost::asio::awaitable<std::expected<void, error::EngineProviderError>>
    abort_active(std::string code, std::string message) const = 0;
};

enum class SidecarEvent : std::uint8_t {
    Restarted = 0,
    RestartedOnCpu = 1,
    UnexpectedExit = 2,
    CircuitOpen = 3
};

struct SidecarEventOutcome {
    std::optional<std::string> lost;
    std::optional<std::string> copy;
    std::optional<std::string> requeue_error;
    std::optional<std::string> pause_error;
    std::optional<std::string> abort_error;

    bool operator==(const SidecarEventOutcome&) const = default;
};

inline constexpr std::string_view kSidecarLostCode = "sidecar_lost";
inline constexpr std::string_view kSidecarLostMessage =
    "The engine sidecar exited during generation.";

// The request a channel brings read into its record, once, as it is admitted; failure:
// "generation request is invalid: " and the reader's message.
Result<GenerateRequest> read_request(quarn_json::Value request);
// A non-negative JSON integer from 1 to 4 written without fraction or exponent.
std::optional<std::size_t> parse_take_count(const quarn_json::Value& value);
std::optional<ComparisonVariant> parse_comparison_variant(const quarn_json::Value& value);
std::expected<void, error::QueueError> valid_group_id(std::string_view id);
// True when the lowest bit of a fresh UUID's last byte is 0.
bool default_coin();

class GenerationQueue {
public:
    GenerationQueue(scheduler::GenerationQueueScheduler scheduler,
                    std::shared_ptr<const QueueAdmission> admission);

    GenerationQueue& with_coin(std::function<bool()> coin) {
        coin_ = std::move(coin);
        return *this;
    }
    GenerationQueue& with_sleep(types::Sleep sleep) {
        sleep_ = std::move(sleep);
        return *this;
    }

    const scheduler::GenerationQueueScheduler& scheduler() const noexcept { return scheduler_; }
    const std::shared_ptr<const QueueAdmission>& admission() const noexcept { return admission_; }

    std::expected<void, error::QueueError> validate(const quarn_json::Value& request) const;
    boost::asio::awaitable<Result<scheduler::QueueSnapshot>>
    enqueue_generation_comparison(quarn_json::Value request, quarn_json::Value variant) const;
    // Validates, takes an admission lease, resolves the request against the current engine and
    // queues it; answers the snapshot and the new entry's id.
    boost::asio::awaitable<Result<std::pair<scheduler::QueueSnapshot, std::string>>>
    enqueue_generation(quarn_json::Value request) const;
    boost::asio::awaitable<Result<scheduler::QueueSnapshot>>
    edit_generation(std::string id, quarn_json::Value request) const;
    // Never fails: what went wrong is in the outcome.
    boost::asio::awaitable<SidecarEventOutcome> on_sidecar_event(SidecarEvent event) const;

    std::optional<std::string> lost_take() const;

private:
    scheduler::GenerationQueueScheduler scheduler_;
    std::shared_ptr<const QueueAdmission> admission_;
    std::function<bool()> coin_;
    std::shared_ptr<std::mutex> lost_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::optional<std::string>> lost_take_ =
        std::make_shared<std::optional<std::string>>();
    types::Sleep sleep_;
};

} // namespace quarn_queue::service
