#include "quarn_core/host/derive_started.hpp"

namespace quarn_core::host::derive_started {

using quarn_engine_api::provider::EngineProviderError;

namespace {

const Value* member(const Value& v, std::string_view key) {
    const auto* object = v.if_object();
    return object ? object->if_contains(key) : nullptr;
}

Value string_or_null(const Value& request, std::string_view key) {
    const auto* v = member(request, key);
    return v && v->is_string() ? *v : Value(nullptr);
}

} // namespace

Value entry_request(const Value& request, const DerivePlan& plan) {
    quarn_json::Object out;
    out.emplace("kind", "derive");
    out.emplace("operation", plan.operation);
    if (const auto* parent = member(plan.result, "parentId"))
        out.emplace("parentTrackId", *parent);
    else if (const auto* source = member(request, "sourceTrackId"))
        out.emplace("parentTrackId", *source);
    else
        out.emplace("parentTrackId", nullptr);
    out.emplace("prompt", string_or_null(request, "prompt"));
    out.emplace("preset", string_or_null(request, "preset"));
    const auto* duration = member(request, "sourceDurationSec");
    out.emplace("durationSec", duration && quarn_json::is_number(*duration) ? *duration : Value(0));
    return Value(std::move(out));
}

DeriveDispatchError admission_error(const quarn_queue::error::QueueError& error) {
    using Kind = quarn_queue::error::QueueError::Kind;
    switch (error.kind()) {
    case Kind::ShuttingDown:
    case Kind::PendingCap:
    case Kind::Blocked:
    case Kind::AdmissionPaused:
        return DeriveDispatchError::Busy{};
    default:
        return derive_dispatch::engine_error("queue_error", error.display());
    }
}

Outcome outcome(const std::optional<QueueEntry>& entry) {
    using quarn_contract::generation_queue::QueueEntryStatus;
    if (!entry)
        return std::unexpected(derive_dispatch::engine_error(
            "interrupted", "the derived take left the queue unfinished"));
    if (entry->status == QueueEntryStatus::Cancelled)
        return std::unexpected(DeriveDispatchError::Stopped{});
    if (entry->status == QueueEntryStatus::Done && entry->job && entry->job->result)
        return entry->job->result->track_id;
    if (entry->error) {
        if (entry->error->code == "job_cancelled")
            return std::unexpected(DeriveDispatchError::Stopped{});
        return std::unexpected(
            derive_dispatch::engine_error(entry->error->code, entry->error->message));
    }
    return std::unexpected(
        derive_dispatch::engine_error("engine_error", "the derived take ended without a result"));
}

std::expected<std::string, EngineProviderError>
QueuedDerive::start(quarn_contract::generation_queue::QueueRequest, std::optional<std::string>,
                    std::optional<quarn_contract::generation_queue::QueueTarget>) {
    std::optional<derive_dispatch::DeriveJob> job;
    {
        std::lock_guard lock(mutex_);
        job.swap(job_);
    }
    if (!job) return std::unexpected(EngineProviderError::msg(std::string(kAlreadyRan)));
    auto started = engine_->start(engine_id_, std::move(*job));
    if (!started)
        return std::unexpected(EngineProviderError{started.error().message, started.error().code});
    return std::move(*started);
}

boost::asio::awaitable<
    std::expected<std::optional<quarn_contract::engine::JobState>, EngineProviderError>>
QueuedDerive::settled(std::string job_id) {
    auto op = engine_->settled(engine_id_, std::move(job_id));
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, EngineProviderError>>
QueuedDerive::cancel(std::string job_id) {
    auto op = engine_->cancel(engine_id_, std::move(job_id));
    co_await std::move(op);
    co_return std::expected<void, EngineProviderError>{};
}

} // namespace quarn_core::host::derive_started
