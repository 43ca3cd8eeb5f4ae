#include "quarn_core/wiring/engine_ops.hpp"

#include "quarn_core/host/sidecars.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_engine/registry.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::engine_ops {

namespace {

using quarn_core::host::actions_probe::EngineActionsProbeEvidence;
using quarn_core::host::actions_probe::EngineError;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;

// The queue host of this build always has a coordinator; a queue without one cannot hold the
// graphics processor for the test.
constexpr std::string_view kNoCoordinator = "the graphics processor coordinator is not available";

boost::asio::awaitable<HandlerResult> select(engine::Engines e, Args args) {
    auto id = engine_id(args.at(0));
    if (!id) co_return std::unexpected(HandlerError(std::move(id.error())));
    if (auto selected = e.registry->select_engine(*id); !selected)
        co_return std::unexpected(HandlerError(selected.error().display()));
    co_return quarn_json::to_value(e.registry->list_engine_summaries());
}

boost::asio::awaitable<HandlerResult> retry_gpu(engine::Engines e) {
    auto retrying = e.sidecars->retry_engines_on_gpu(e.queue);
    if (auto retried = co_await std::move(retrying); !retried)
        co_return std::unexpected(HandlerError(std::move(retried.error())));
    auto info = engine::engine_info(e.registry);
    co_return co_await std::move(info);
}

boost::asio::awaitable<HandlerResult> restart_engine(engine::Engines e) {
    // Never restart under a training, an engine change or other GPU work: the refusal goes to
    // the renderer unchanged.
    if (auto coordinator = e.queue->coordinator())
        if (auto refusal = coordinator->generation_refusal())
            co_return std::unexpected(HandlerError(std::move(*refusal)));
    auto restarting = e.sidecars->restart_active_sidecars(e.queue);
    if (auto restarted = co_await std::move(restarting); !restarted)
        co_return std::unexpected(HandlerError(std::move(restarted.error())));
    co_return Value(nullptr);
}

boost::asio::awaitable<HandlerResult> actions_probe(engine::Engines e) {
    Probe probe(std::move(e));
    auto running = quarn_core::host::actions_probe::run_actions_probe_with_lease(probe);
    auto evidence = co_await std::move(running);
    if (!evidence) co_return std::unexpected(HandlerError(std::move(evidence.error().message)));
    co_return quarn_json::to_value(*evidence);
}

} // namespace

std::expected<std::string, std::string> engine_id(const quarn_json::Value& value) {
    if (!value.is_string()) return std::unexpected(std::string(kInvalidEngineId));
    std::string id(value.get_string());
    const auto units = quarn_contract::jsstr::utf16_len(id);
    if (units == 0 || units > kMaxEngineIdUnits)
        return std::unexpected(std::string(kInvalidEngineId));
    return id;
}

boost::asio::awaitable<std::expected<void, std::string>> Lease::release() {
    auto releasing = release_.release();
    auto released = co_await std::move(releasing);
    if (!released) co_return std::unexpected(released.error().display());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<
    std::expected<std::unique_ptr<quarn_core::host::actions_probe::ProbeLease>, EngineError>>
Probe::begin_mutation() {
    using Out =
        std::expected<std::unique_ptr<quarn_core::host::actions_probe::ProbeLease>, EngineError>;
    auto coordinator = engines_.queue->coordinator();
    if (!coordinator) co_return Out(std::unexpect, EngineError::other(std::string(kNoCoordinator)));
    auto beginning = coordinator->begin_engine_mutation();
    auto held = co_await std::move(beginning);
    if (!held) co_return Out(std::unexpect, EngineError::other(held.error().display()));
    co_return std::make_unique<Lease>(std::move(*held));
}

std::optional<std::string> Probe::engine_id() const {
    return engines_.registry->active_engine_id();
}

std::optional<std::string> Probe::engine_version(std::string_view engine_id) const {
    return engines_.sidecars->active_version(engine_id);
}

boost::asio::awaitable<std::expected<EngineActionsProbeEvidence, EngineError>>
Probe::run(std::string engine_id, std::optional<std::string> version) {
    return engines_.sidecars->run_actions_probe(std::move(engine_id), std::move(version));
}

std::expected<void, quarn_core::registry::RegistryError>
register_channels(quarn_core::registry::Registry& registry, const engine::Engines& engines) {
    const std::pair<std::string_view, quarn_core::registry::ChannelHandler> channels[] = {
        {"engine:select", [engines](CallContext, Args args) { return select(engines, args); }},
        {"engine:retry-gpu", [engines](CallContext, Args) { return retry_gpu(engines); }},
        {"perf:restartEngine", [engines](CallContext, Args) { return restart_engine(engines); }},
        {"engine:actions-probe", [engines](CallContext, Args) { return actions_probe(engines); }},
        {"engine:actions-evidence",
         [sidecars = engines.sidecars](CallContext, Args) {
             auto evidence = sidecars->actions_evidence();
             return quarn_core::registry::ready(evidence ? quarn_json::to_value(*evidence)
                                                         : Value(nullptr));
         }},
    };
    for (const auto& [name, handler] : channels)
        if (auto r = registry.register_handler(name, handler); !r) return r;
    return {};
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    auto engines = engine::Engines::of(deps);
    if (!engines) return {};
    return engine_ops::register_channels(registry, *engines);
}

} // namespace quarn_core::wiring::engine_ops
