#include "quarn_core/wiring/generation_derive.hpp"

#include "quarn_json/codec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quarn_core::wiring::generation_derive {

namespace {

using quarn_contract::generation_derive::DeriveAnswer;
using quarn_core::host::derive_dispatch::DeriveDispatch;
using quarn_core::host::derive_dispatch::DeriveDispatchError;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

// Follows one queued take until the queue settles it, then reports how it ended.
boost::asio::awaitable<void> watch(quarn_core::host::derive_started::StartedDerive started,
                                   quarn_core::events::EventBus bus, DeriveProgress base) {
    auto waiting = started.ticket.settled();
    auto settled = co_await std::move(waiting);
    started.active->remove(started.ticket.id);
    std::optional<quarn_core::host::derive_started::QueueEntry> entry;
    if (settled) entry = std::move(*settled);
    progress(bus, std::move(base), quarn_core::host::derive_started::outcome(entry));
}

quarn_core::registry::ChannelHandler derive(std::shared_ptr<const DeriveDispatch> dispatch,
                                            quarn_core::events::EventBus bus,
                                            quarn_core::host::derive_plan::PlanFn plan) {
    return [dispatch, bus, plan](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        Value request = args.at(0);
        auto starting = dispatch->start(request, plan);
        auto started = co_await std::move(starting);
        if (!started) {
            // A host that cannot run derived takes still shows what the take would be.
            if (started.error().is<DeriveDispatchError::Unsupported>())
                co_return quarn_json::to_value(plan(request, dispatch->active_target()));
            co_return quarn_json::to_value(DeriveAnswer{refusal(started.error())});
        }
        auto base = DeriveProgress::started(started->ticket.id, started->plan.operation,
                                            started->plan.engine_id);
        progress(bus, base, std::nullopt);
        DeriveAnswer answer{started->plan};
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::co_spawn(executor, watch(std::move(*started), bus, std::move(base)),
                              boost::asio::detached);
        co_return quarn_json::to_value(answer);
    };
}

quarn_core::registry::ChannelHandler cancel(std::shared_ptr<const DeriveDispatch> dispatch) {
    return [dispatch](CallContext, Args args) -> boost::asio::awaitable<HandlerResult> {
        std::optional<std::string> id;
        if (const auto* object = args.at(0).if_object())
            if (const auto* job = object->if_contains("jobId"); job && job->is_string())
                id = std::string(job->get_string());
        auto cancelling = dispatch->cancel(std::move(id));
        const bool cancelled = co_await std::move(cancelling);
        quarn_json::Object out;
        out.emplace("cancelled", cancelled);
        co_return Value(std::move(out));
    };
}

} // namespace

quarn_core::host::derive_plan::DeriveRefusal refusal(const DeriveDispatchError& error) {
    return quarn_core::host::derive_plan::DeriveRefusal{error.code(), error.display()};
}

DeriveProgress
progress_record(DeriveProgress record,
                const std::optional<quarn_core::host::derive_started::Outcome>& outcome) {
    if (!outcome) return record;
    if (*outcome) {
        record.status = "done";
        record.track_id = **outcome;
    } else if (outcome->error().is<DeriveDispatchError::Stopped>()) {
        record.status = "cancelled";
    } else {
        const auto* engine = outcome->error().get_if<DeriveDispatchError::Engine>();
        record.status = "failed";
        record.code = engine ? engine->code : std::string("failed");
        record.message = outcome->error().display();
    }
    return record;
}

void progress(const quarn_core::events::EventBus& bus, DeriveProgress started,
              const std::optional<quarn_core::host::derive_started::Outcome>& outcome) {
    // The record is plain texts: writing it cannot fail.
    bus.publish(kProgressTopic, quarn_json::to_value(progress_record(std::move(started), outcome)));
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry,
                  quarn_core::host::derive_dispatch::DeriveHost host,
                  quarn_core::events::EventBus bus,
                  std::shared_ptr<quarn_hardware::host_facts::HostFacts> facts) {
    auto dispatch = std::make_shared<DeriveDispatch>(std::move(host));
    dispatch->set_host_facts(std::move(facts));
    const std::pair<std::string_view, quarn_core::host::derive_plan::PlanFn> channels[] = {
        {"generation:extend", &quarn_core::host::derive_plan::plan_extend_request},
        {"generation:cover", &quarn_core::host::derive_plan::plan_cover_request},
        {"generation:repaint", &quarn_core::host::derive_plan::plan_repaint_request},
    };
    for (const auto& [name, plan] : channels)
        if (auto r = registry.register_handler(name, derive(dispatch, bus, plan)); !r) return r;
    return registry.register_handler("generation:derive-cancel", cancel(dispatch));
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.queue_host) return {};
    auto host = quarn_core::host::derive_dispatch::DeriveHost::of(deps.queue_host, deps.core_host);
    if (!host) return {};
    return register_channels(registry, std::move(*host), deps.events, deps.host_facts);
}

} // namespace quarn_core::wiring::generation_derive
