#include "quarn_core/wiring/agent_connections.hpp"

#include "quarn_storage/agent_switches.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/agent.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::agent_connections {

namespace {

using quarn_contract::agent::AgentConnections;
using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;

boost::asio::awaitable<HandlerResult> connections(std::filesystem::path data_dir) {
    auto op = quarn_async::run_blocking(
        [data_dir] { return quarn_storage::agent_connections::read_connections(data_dir); });
    const bool on = co_await std::move(op);
    co_return quarn_json::to_value(AgentConnections{on});
}

// Only off: turning agents on needs the user's confirmation in the shell's dialog.
boost::asio::awaitable<HandlerResult>
set_connections(std::filesystem::path data_dir, quarn_core::events::EventBus events, Args args) {
    auto record = quarn_json::from_value<AgentConnections>(args.at(0));
    if (!record)
        co_return std::unexpected(HandlerError("invalid_request: expected {enabled: boolean}"));
    if (record->enabled)
        co_return std::unexpected(
            HandlerError("native_required: this call needs the desktop shell"));
    auto op = agent_connections::save(std::move(data_dir), AgentConnections{false}, events);
    auto saved = co_await std::move(op);
    if (!saved) co_return std::unexpected(HandlerError(std::move(saved.error())));
    co_return quarn_json::to_value(*saved);
}

} // namespace

boost::asio::awaitable<std::expected<AgentConnections, std::string>>
save(std::filesystem::path data_dir, AgentConnections record, quarn_core::events::EventBus events) {
    auto op =
        quarn_storage::agent_connections::write_connections(std::move(data_dir), record.enabled);
    auto written = co_await std::move(op);
    if (!written) co_return std::unexpected(std::move(written.error()));
    events.publish(kChangedTopic, quarn_json::to_value(record));
    co_return record;
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    const auto data_dir = deps.data_dir;
    // Before any change of this run: a write killed mid-way left its temporary.
    quarn_storage::agent_connections::sweep_temporaries(data_dir);
    if (auto ok = registry.register_handler(
            "agent:connections", [data_dir](CallContext, Args) { return connections(data_dir); });
        !ok)
        return ok;
    return registry.register_handler("agent:set-connections",
                                     [data_dir, events = deps.events](CallContext, Args args) {
                                         return set_connections(data_dir, events, std::move(args));
                                     });
}

} // namespace quarn_core::wiring::agent_connections
