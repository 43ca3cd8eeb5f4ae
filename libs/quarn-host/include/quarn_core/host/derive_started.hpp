#pragma once
// A derived take once it is in the generation queue: the entry's request, the queue engine that
// runs that one entry on the derive engine, the started take a waiting task follows, and the
// outcome of the settled entry.
#include "quarn_core/host/derive_dispatch.hpp"

#include "quarn_contract/generation_queue.hpp"
#include "quarn_queue/types.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quarn_core::host::derive_started {

using derive_dispatch::DeriveDispatchError;
using quarn_contract::generation_derive::DerivePlan;
using quarn_contract::generation_queue::QueueEntry;
using quarn_json::Value;

// The queue request of a derived take: "kind" "derive", "operation", "parentTrackId",
// "prompt", "preset", "durationSec" (the source's length; 0 when the request has none).
Value entry_request(const Value& request, const DerivePlan& plan);

// Busy for the queue shutting down, full, blocked or paused for an engine change; otherwise an
// engine error with code "queue_error" and the queue's text.
DeriveDispatchError admission_error(const quarn_queue::error::QueueError& error);

// The new track's id, or how the take ended otherwise. No entry: the queue dropped the take
// unsettled.
using Outcome = std::expected<std::string, DeriveDispatchError>;
Outcome outcome(const std::optional<QueueEntry>& entry);

// The queue engine of one derived-take entry: starts the prepared job once on the derive engine
// and forwards the rest.
class QueuedDerive final : public quarn_queue::types::QueueEngine {
public:
    QueuedDerive(std::shared_ptr<derive_dispatch::DeriveEngine> engine,
                 derive_dispatch::DeriveJob job, std::string engine_id)
        : engine_(std::move(engine)), job_(std::move(job)), engine_id_(std::move(engine_id)) {}

    std::expected<std::string, quarn_engine_api::provider::EngineProviderError>
    start(quarn_contract::generation_queue::QueueRequest request,
          std::optional<std::string> blueprint,
          std::optional<quarn_contract::generation_queue::QueueTarget> target) override;
    // The queue shows no live state for a derived take.
    std::optional<quarn_contract::engine::JobState> state(std::string_view) override {
        return std::nullopt;
    }
    boost::asio::awaitable<std::expected<std::optional<quarn_contract::engine::JobState>,
                                         quarn_engine_api::provider::EngineProviderError>>
    settled(std::string job_id) override;
    boost::asio::awaitable<std::expected<void, quarn_engine_api::provider::EngineProviderError>>
    cancel(std::string job_id) override;

private:
    std::shared_ptr<derive_dispatch::DeriveEngine> engine_;
    std::mutex mutex_;
    std::optional<derive_dispatch::DeriveJob> job_; // taken by the first start
    std::string engine_id_;
};

inline constexpr std::string_view kAlreadyRan = "this derive already ran";

// A derived take admitted to the queue: its plan with the entry id as "jobId", the queue's
// ticket for the settled entry and the dispatch's list of unsettled takes.
struct StartedDerive {
    StartedDerive(DerivePlan plan_, quarn_queue::scheduler::external::ExternalTicket ticket_,
                  std::shared_ptr<derive_dispatch::ActiveList> active_)
        : plan(std::move(plan_)), ticket(std::move(ticket_)), active(std::move(active_)) {
        plan.job_id = ticket.id;
    }

    DerivePlan plan;
    quarn_queue::scheduler::external::ExternalTicket ticket;
    std::shared_ptr<derive_dispatch::ActiveList> active;
};

} // namespace quarn_core::host::derive_started
