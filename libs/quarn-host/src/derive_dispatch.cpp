#include "quarn_core/host/derive_dispatch.hpp"

#include "quarn_core/host/derive_started.hpp"
#include "quarn_core/host/op_vram.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/engine_seams.hpp"
#include "quarn_hardware/host_facts.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_storage/hash.hpp"

#include <algorithm>

namespace quarn_core::host::derive_dispatch {

namespace {

using quarn_contract::generation_derive::fixed_message;

std::string fixed(DeriveRefusalCode code) {
    return std::string(fixed_message(code).value_or(""));
}

std::string text_member(const quarn_json::Value& v, std::string_view key) {
    const auto* object = v.if_object();
    const auto* member = object ? object->if_contains(key) : nullptr;
    return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

} // namespace

std::string DeriveDispatchError::display() const {
    if (const auto* r = get_if<Refused>()) return r->refusal.message;
    if (const auto* e = get_if<Engine>()) return e->message;
    if (is<Stopped>()) return std::string(quarn_contract::generation_derive::kDeriveStoppedMessage);
    return fixed(code());
}

DeriveRefusalCode DeriveDispatchError::code() const {
    if (const auto* r = get_if<Refused>()) return r->refusal.code;
    if (is<Busy>()) return DeriveRefusalCode::Busy;
    if (is<ParentMissing>()) return DeriveRefusalCode::ParentMissing;
    if (is<ParentMismatch>()) return DeriveRefusalCode::ParentMismatch;
    if (is<Unsupported>()) return DeriveRefusalCode::Unsupported;
    return DeriveRefusalCode::EngineError;
}

DeriveDispatchError engine_error(std::string code, std::string message) {
    return DeriveDispatchError::Engine{std::move(code), std::move(message)};
}

void ActiveList::push(std::string id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(std::move(id));
}

void ActiveList::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    std::erase(ids_, id);
}

std::vector<std::string> ActiveList::copy() const {
    std::lock_guard lock(mutex_);
    return ids_;
}

std::optional<std::string> ActiveList::oldest() const {
    std::lock_guard lock(mutex_);
    if (ids_.empty()) return std::nullopt;
    return ids_.front();
}

std::optional<DeriveHost> DeriveHost::of(const std::shared_ptr<wiring::host::QueueHost>& queue,
                                         const std::shared_ptr<quarn_core::host::CoreHost>& core) {
    if (!queue || !core) return std::nullopt;
    auto scheduler = queue->queue_scheduler();
    auto registry = queue->engine_registry();
    if (!scheduler || !registry) return std::nullopt;
    auto seams = core->seams();
    DeriveHost host;
    host.queue = queue;
    host.scheduler = std::move(scheduler);
    host.registry = std::move(registry);
    host.engines = seams.engine_host;
    if (seams.sidecars) host.engine = seams.sidecars->derive_engine();
    return host;
}

derive_plan::TargetOrRefusal DeriveDispatch::active_target() const {
    return derive_plan::resolve_target(*host_.registry, *host_.engines);
}

boost::asio::awaitable<std::expected<std::filesystem::path, DeriveDispatchError>>
DeriveDispatch::parent_source(const quarn_json::Value& result) const {
    auto op = host_.engine->source_audio(text_member(result, "parentId"));
    auto path = co_await std::move(op);
    if (!path) co_return std::unexpected(DeriveDispatchError::ParentMissing{});
    // Hashed in blocks on the blocking pool: the same digest as the whole file read at once.
    auto hashing = quarn_storage::hash::sha256_file(*path);
    auto digest = co_await std::move(hashing);
    if (!digest) co_return std::unexpected(DeriveDispatchError::ParentMissing{});
    if (digest->digest != text_member(result, "sourceSha256"))
        co_return std::unexpected(DeriveDispatchError::ParentMismatch{});
    co_return std::move(*path);
}

boost::asio::awaitable<StartOutcome> DeriveDispatch::start(quarn_json::Value request,
                                                           derive_plan::PlanFn plan_fn) const {
    if (!host_.engine) co_return std::unexpected(DeriveDispatchError::Unsupported{});
    auto answer = plan_fn(request, active_target());
    if (auto* refusal = std::get_if<DeriveRefusal>(&answer.answer))
        co_return std::unexpected(DeriveDispatchError::Refused{std::move(*refusal)});
    auto plan = std::get<derive_plan::DerivePlan>(std::move(answer.answer));

    if (host_facts_ && op_vram::gated(plan.engine_operation)) {
        auto probing = host_facts_->host_facts();
        auto report = co_await std::move(probing);
        if (report)
            if (auto refusal = op_vram::vram_gate(*report, op_vram::kLayerOpsVramMb))
                co_return std::unexpected(DeriveDispatchError::Refused{
                    DeriveRefusal{DeriveRefusalCode::Unsupported, refusal->display()}});
    }

    auto source = co_await parent_source(plan.result);
    if (!source) co_return std::unexpected(std::move(source.error()));

    // The arbiter's own reason (training, stem splitting, ...) is not passed on.
    if (auto coordinator = host_.queue->coordinator();
        coordinator && coordinator->generation_refusal())
        co_return std::unexpected(DeriveDispatchError::Busy{});

    auto recipe = quarn_json::from_value<quarn_engine_api::v2_jobs::EngineRecipeV2>(plan.recipe);
    if (!recipe) co_return std::unexpected(engine_error("bad_recipe", recipe.error().display()));
    // The provenance of the new track keeps the recipe it was made with.
    quarn_json::Value result = plan.result;
    if (auto* object = result.if_object()) (*object)["request"] = plan.recipe;
    auto queued = std::make_shared<derive_started::QueuedDerive>(
        host_.engine, DeriveJob{std::move(*recipe), std::move(*source), std::move(result)},
        plan.engine_id);

    auto readying = host_.queue->ready();
    auto ready = co_await std::move(readying);
    if (!ready) co_return std::unexpected(engine_error("queue_unavailable", ready.error()));

    std::optional<quarn_contract::generation_queue::QueueTarget> target;
    if (auto current = host_.registry->current_target(); current) target = std::move(*current);
    auto admitting = host_.scheduler->enqueue_external(derive_started::entry_request(request, plan),
                                                       std::move(target), queued);
    auto ticket = co_await std::move(admitting);
    if (!ticket) co_return std::unexpected(derive_started::admission_error(ticket.error()));
    active_->push(ticket->id);
    co_return derive_started::StartedDerive(std::move(plan), std::move(*ticket), active_);
}

boost::asio::awaitable<bool> DeriveDispatch::cancel(std::optional<std::string> job_id) const {
    auto id = job_id ? std::move(job_id) : active_->oldest();
    if (!id) co_return false;
    auto readying = host_.queue->ready();
    if (const auto ready = co_await std::move(readying); !ready) co_return false;
    auto cancelling = host_.scheduler->cancel_external(std::move(*id));
    auto cancelled = co_await std::move(cancelling);
    co_return cancelled&&* cancelled;
}

} // namespace quarn_core::host::derive_dispatch
