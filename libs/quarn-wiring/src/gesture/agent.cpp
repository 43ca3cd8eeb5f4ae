#include "quarn_core/wiring/gesture/agent.hpp"

#include "dialog_support.hpp"

#include "quarn_core/agent_approvals.hpp"
#include "quarn_core/wiring/agent_connections.hpp"
#include "quarn_storage/agent_switches.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/agent.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_core::wiring::gesture::agent {

namespace {

using dialogs::detail::arg;

using quarn_contract::agent::AgentConnections;
using quarn_contract::agent::AgentPolicy;

quarn_json::Value confirm_spec(std::string_view title, std::string message, std::string detail,
                               std::string_view refuse, std::string_view consent) {
    quarn_json::Object spec;
    spec.emplace("title", title);
    spec.emplace("message", std::move(message));
    spec.emplace("detail", std::move(detail));
    quarn_json::Array buttons;
    buttons.emplace_back(refuse);
    buttons.emplace_back(consent);
    spec.emplace("buttons", std::move(buttons));
    spec.emplace("defaultId", 0);
    spec.emplace("cancelId", 0);
    spec.emplace("secure", true);
    return quarn_json::Value(std::move(spec));
}

quarn_json::Value connections_spec() {
    return confirm_spec(
        "Let agents connect", "Allow AI agents on this computer to connect to Quarn?",
        "A connected agent can read your library and queue. Changes still need \"Let agents make "
        "changes\" and your approval of each one. You can turn this off in Settings at any time.",
        "Cancel", "Allow connections");
}

quarn_json::Value policy_spec() {
    return confirm_spec("Let agents make changes",
                        "Allow AI agents connected to Quarn to queue, cancel, split and publish?",
                        "Each change still asks you to approve it here first. Agents can always "
                        "read your library and queue. You can turn this off in Settings at any "
                        "time.",
                        "Cancel", "Allow changes");
}

// The main line is the Core's own account of the call (the tool and every argument that decides
// what runs); the agent's summary is the agent's claim, so it only appears below, labelled as
// such.
quarn_json::Value approval_spec(const quarn_core::agent_approvals::Approval& approval) {
    auto pending = quarn_core::agent_approvals::listed(approval, approval.expires_at);
    std::string detail = "An AI agent connected to Quarn asks to run " + pending.tool +
                         " once. Approve only if you asked it to.";
    if (!pending.summary.empty()) detail += "\n\nThe agent's own description: " + pending.summary;
    return confirm_spec("Approve an agent request", std::move(pending.request), std::move(detail),
                        "Deny", "Approve once");
}

quarn_json::Value connections_record(bool enabled) {
    return quarn_json::to_value(AgentConnections{enabled});
}

quarn_json::Value policy_record(bool write_tools) {
    return quarn_json::to_value(AgentPolicy{write_tools});
}

} // namespace

boost::asio::awaitable<Planned> plan_connections(Ctx ctx, quarn_json::Array args) {
    auto record = quarn_json::from_value<AgentConnections>(arg(args, 0));
    if (!record) co_return Planned::answer(failed("invalid_request: expected {enabled: boolean}"));
    if (record->enabled)
        co_return Planned::gesture(
            Kind::Confirm, connections_spec(),
            channels::Work{channels::Work::Agent{{AgentWork::Connections{}}}});
    auto op = quarn_core::wiring::agent_connections::save(ctx.deps.data_dir,
                                                          AgentConnections{false}, ctx.deps.events);
    auto saved = co_await std::move(op);
    if (!saved) co_return Planned::answer(failed(saved.error()));
    co_return Planned::answer(ok(quarn_json::to_value(*saved)));
}

boost::asio::awaitable<Planned> plan_policy(Ctx ctx, quarn_json::Array args) {
    auto record = quarn_json::from_value<AgentPolicy>(arg(args, 0));
    if (!record)
        co_return Planned::answer(failed("invalid_request: expected {writeTools: boolean}"));
    if (record->write_tools)
        co_return Planned::gesture(Kind::Confirm, policy_spec(),
                                   channels::Work{channels::Work::Agent{{AgentWork::Policy{}}}});
    auto op = quarn_storage::agent_policy::write_policy(ctx.deps.data_dir, AgentPolicy{false});
    auto written = co_await std::move(op);
    if (!written) co_return Planned::answer(failed(written.error()));
    co_return Planned::answer(ok(policy_record(false)));
}

boost::asio::awaitable<Planned> plan_approval(Ctx ctx, quarn_json::Array args) {
    std::string id;
    if (const auto& a = arg(args, 0); a.is_string()) id = std::string(a.get_string());
    std::optional<quarn_core::agent_approvals::Approval> found;
    quarn_core::agent_approvals::with(
        ctx.deps.data_dir,
        [&](quarn_core::agent_approvals::Ledger& ledger) { found = ledger.ask(id); });
    if (!found) co_return Planned::answer(failed("unknown_approval: nothing pending with this id"));
    co_return Planned::gesture(Kind::Confirm, approval_spec(*found),
                               channels::Work{channels::Work::Agent{{AgentWork::Approval{id}}}});
}

boost::asio::awaitable<quarn_json::Value> finish(Ctx ctx, AgentWork work, bool consent) {
    const auto data_dir = ctx.deps.data_dir;
    if (std::holds_alternative<AgentWork::Policy>(work.value)) {
        if (consent) {
            auto op = quarn_storage::agent_policy::write_policy(data_dir, AgentPolicy{true});
            auto written = co_await std::move(op);
            if (!written) co_return failed(written.error());
        }
        auto read_op = quarn_async::run_blocking(
            [data_dir] { return quarn_storage::agent_policy::read_policy(data_dir); });
        const bool on = co_await std::move(read_op);
        co_return ok(policy_record(on));
    }
    if (std::holds_alternative<AgentWork::Connections>(work.value)) {
        if (consent) {
            auto op = quarn_core::wiring::agent_connections::save(data_dir, AgentConnections{true},
                                                                  ctx.deps.events);
            auto saved = co_await std::move(op);
            if (!saved) co_return failed(saved.error());
            co_return ok(quarn_json::to_value(*saved));
        }
        auto read_op = quarn_async::run_blocking(
            [data_dir] { return quarn_storage::agent_connections::read_connections(data_dir); });
        const bool on = co_await std::move(read_op);
        co_return ok(connections_record(on));
    }
    const std::string id = std::get<AgentWork::Approval>(work.value).id;
    bool confirmed = false;
    quarn_core::agent_approvals::with(data_dir, [&](quarn_core::agent_approvals::Ledger& ledger) {
        confirmed = ledger.answer(id, consent);
    });
    quarn_json::Object data;
    data.emplace("approvalId", id);
    data.emplace("confirmed", confirmed);
    co_return ok(quarn_json::Value(std::move(data)));
}

} // namespace quarn_core::wiring::gesture::agent
