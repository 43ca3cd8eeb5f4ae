#include "quarn_core/wiring/queue.hpp"

#include "quarn_core/host/seams.hpp"
#include "quarn_core/wiring/agent_policy.hpp"

#include "quarn_json/saturate.hpp"
#include "quarn_queue/service.hpp"

#include <functional>

namespace quarn_core::wiring::queue {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
using quarn_queue::scheduler::QueueSnapshot;
using quarn_queue::scheduler::Result;
using quarn_queue::service::GenerationQueue;
using Service = std::shared_ptr<const GenerationQueue>;

using Body = std::function<boost::asio::awaitable<Result<QueueSnapshot>>(Service, Args)>;
// The agent policy's step in front of a channel's body.
using Admission = boost::asio::awaitable<std::expected<agent_policy::Admitted, HandlerError>> (*)(
    std::filesystem::path, CallContext, Args);

// The group id of "queue:reveal" and "queue:discard-comparison": a string argument as it is,
// anything else the empty text (which the group check refuses).
std::string group_id(const Value& value) {
    if (value.is_string()) return std::string(value.get_string());
    return {};
}

boost::asio::awaitable<Result<QueueSnapshot>> snapshot(Service service, Args) {
    co_return service->scheduler().snapshot();
}
boost::asio::awaitable<Result<QueueSnapshot>> pause(Service service, Args) {
    co_return co_await service->scheduler().pause();
}
boost::asio::awaitable<Result<QueueSnapshot>> resume(Service service, Args) {
    co_return co_await service->scheduler().resume();
}
boost::asio::awaitable<Result<QueueSnapshot>> cancel(Service service, Args) {
    co_return co_await service->scheduler().cancel();
}
boost::asio::awaitable<Result<QueueSnapshot>> clear(Service service, Args) {
    co_return co_await service->scheduler().clear();
}
boost::asio::awaitable<Result<QueueSnapshot>> edit(Service service, Args args) {
    auto op = service->edit_generation(entry_id(args.at(0)), args.at(1));
    co_return co_await std::move(op);
}
boost::asio::awaitable<Result<QueueSnapshot>> move(Service service, Args args) {
    auto op = service->scheduler().move_entry(entry_id(args.at(0)), move_position(args.at(1)));
    co_return co_await std::move(op);
}
boost::asio::awaitable<Result<QueueSnapshot>> remove(Service service, Args args) {
    auto op = service->scheduler().remove(entry_id(args.at(0)));
    co_return co_await std::move(op);
}
boost::asio::awaitable<Result<QueueSnapshot>> duplicate(Service service, Args args) {
    auto op = service->scheduler().duplicate(entry_id(args.at(0)));
    co_return co_await std::move(op);
}
boost::asio::awaitable<Result<QueueSnapshot>> reveal(Service service, Args args) {
    auto id = group_id(args.at(0));
    if (auto ok = quarn_queue::service::valid_group_id(id); !ok)
        co_return std::unexpected(ok.error());
    auto op = service->scheduler().reveal(std::move(id));
    co_return co_await std::move(op);
}
boost::asio::awaitable<Result<QueueSnapshot>> discard_comparison(Service service, Args args) {
    auto id = group_id(args.at(0));
    if (auto ok = quarn_queue::service::valid_group_id(id); !ok)
        co_return std::unexpected(ok.error());
    auto op = service->scheduler().discard_comparison(std::move(id));
    co_return co_await std::move(op);
}
// The single take; the reply is the snapshot, the new entry's id left out.
boost::asio::awaitable<Result<QueueSnapshot>> enqueue(Service service, Args args) {
    auto op = service->enqueue_generation(args.at(0));
    auto queued = co_await std::move(op);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    co_return std::move(queued->first);
}
boost::asio::awaitable<Result<QueueSnapshot>> compare(Service service, Args args) {
    auto op = service->enqueue_generation_comparison(args.at(0), args.at(1));
    co_return co_await std::move(op);
}
// One request as one to four takes with consecutive seeds, added as one batch. The admission
// lease is held from before the first resolution until the batch is in, so the engine target
// cannot change between resolving the takes and adding them.
boost::asio::awaitable<Result<QueueSnapshot>> enqueue_takes(Service service, Args args) {
    using quarn_queue::error::QueueError;
    const Value& request = args.at(0);
    if (auto ok = service->validate(request); !ok) co_return std::unexpected(ok.error());
    const auto count = quarn_queue::service::parse_take_count(args.at(1));
    if (!count)
        co_return std::unexpected(QueueError::invalid_request(std::string(kTakeCountInvalid)));
    const auto& scheduler = service->scheduler();
    auto leased = co_await scheduler.acquire_admission();
    if (!leased) co_return std::unexpected(std::move(leased.error()));
    auto lease = std::move(*leased);
    const auto& admission = service->admission();
    auto asked = quarn_queue::service::read_request(request);
    if (!asked) co_return std::unexpected(std::move(asked.error()));

    std::vector<quarn_queue::service::GenerateRequest> resolved;
    resolved.reserve(*count);
    {
        auto op = admission->resolve_queued_request(*asked);
        auto first = co_await std::move(op);
        if (!first) co_return std::unexpected(QueueError(first.error()));
        resolved.push_back(std::move(*first));
    }
    // The takes after the first ask for the seeds after the first one's resolved seed.
    const auto seed = resolved.front().seed;
    for (std::size_t k = 1; k < *count; ++k) {
        auto copy = *asked;
        if (seed) copy.seed = static_cast<std::uint32_t>(*seed + k);
        auto op = admission->resolve_queued_request(std::move(copy));
        auto next = co_await std::move(op);
        if (!next) co_return std::unexpected(QueueError(next.error()));
        resolved.push_back(std::move(*next));
    }
    auto target = admission->current_target();
    if (!target) co_return std::unexpected(QueueError(target.error()));
    auto op =
        scheduler.enqueue_batch(quarn_contract::generation_queue::plain_inserts(resolved, *target));
    auto added = co_await std::move(op);
    lease.release();
    co_return added;
}

struct Channel {
    std::string_view name;
    Body body;
    Admission admission = &agent_policy::admit;
};

const std::vector<Channel>& channels() {
    static const std::vector<Channel> table{
        {"queue:snapshot", &snapshot},
        {"queue:pause", &pause},
        {"queue:resume", &resume},
        {"queue:cancel", &cancel},
        {"queue:clear", &clear},
        {"queue:edit", &edit},
        {"queue:move", &move},
        {"queue:remove", &remove},
        {"queue:reveal", &reveal},
        {"queue:discard-comparison", &discard_comparison},
        // Its route (an agent's write check, or a shell's paid route) and paid generation
        // refused, as the agent policy decides them.
        {"queue:enqueue", &enqueue, &agent_policy::admit_enqueue},
        {"queue:compare", &compare},
        {"queue:enqueue-takes", &enqueue_takes},
        {"queue:duplicate", &duplicate},
    };
    return table;
}

// The steps every queue call goes through, then the channel's body.
boost::asio::awaitable<HandlerResult> run(std::shared_ptr<host::QueueHost> queue_host,
                                          std::filesystem::path data_dir, bool adds_work,
                                          Channel channel, CallContext ctx, Args args) {
    auto admit_op = channel.admission(std::move(data_dir), ctx, std::move(args));
    auto admitted = co_await std::move(admit_op);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    if (adds_work) {
        if (auto coordinator = queue_host->coordinator())
            if (auto refusal = coordinator->generation_refusal())
                co_return std::unexpected(HandlerError(std::move(*refusal)));
    }
    auto ready = co_await queue_host->ready();
    if (!ready) co_return std::unexpected(HandlerError(std::move(ready.error())));
    auto service = queue_host->queue_service();
    if (admitted->active_entry) {
        // An agent's cancel approved for one entry stops that entry or nothing.
        auto op = service->scheduler().cancel_if_active(*admitted->active_entry);
        auto cancelled = co_await std::move(op);
        if (!cancelled) co_return std::unexpected(HandlerError(cancelled.error().display()));
        if (!*cancelled)
            co_return std::unexpected(
                HandlerError(agent_policy::not_active(*admitted->active_entry)));
        co_return quarn_json::to_value(**cancelled);
    }
    auto op = channel.body(std::move(service), std::move(admitted->args));
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(HandlerError(done.error().display()));
    co_return quarn_json::to_value(*done);
}

} // namespace

std::string entry_id(const Value& value) {
    if (value.is_string()) return std::string(value.get_string());
    if (value.is_object()) return "[object Object]";
    if (const auto* a = value.if_array()) {
        std::string out;
        bool first = true;
        for (const auto& element : *a) {
            if (!first) out += ',';
            first = false;
            out += entry_id(element);
        }
        return out;
    }
    return quarn_json::to_string(value);
}

std::int64_t move_position(const Value& value) {
    if (!value.is_number()) return 0;
    return quarn_json::saturating_cast<std::int64_t>(value.to_number<double>());
}

std::expected<void, quarn_core::registry::RegistryError>
register_channel(quarn_core::registry::Registry& registry,
                 std::shared_ptr<host::QueueHost> queue_host, std::filesystem::path data_dir,
                 std::string_view channel, bool adds_work) {
    for (const auto& c : channels()) {
        if (c.name != channel) continue;
        return registry.register_handler(
            channel, [queue_host, data_dir, adds_work, c](CallContext ctx, Args args) {
                return run(queue_host, data_dir, adds_work, c, std::move(ctx), std::move(args));
            });
    }
    return std::unexpected(quarn_core::registry::RegistryError{
        quarn_core::registry::RegistryErrorKind::InvalidName, std::string(channel)});
}

std::expected<void, quarn_core::registry::RegistryError>
register_all(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    if (!deps.queue_host || !deps.queue_host->queue_service()) return {};
    for (const auto& c : channels()) {
        const bool adds_work = c.name == "queue:enqueue" || c.name == "queue:compare" ||
                               c.name == "queue:enqueue-takes" || c.name == "queue:duplicate";
        if (auto ok = register_channel(registry, deps.queue_host, deps.data_dir, c.name, adds_work);
            !ok)
            return ok;
    }
    return {};
}

} // namespace quarn_core::wiring::queue
