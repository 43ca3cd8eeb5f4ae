#include "quarn_core/wiring/agent_policy.hpp"

#include "quarn_core/wiring/queue.hpp"

#include "quarn_core/agent_approvals.hpp"
#include "quarn_storage/agent_switches.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/agent.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::wiring::agent_policy {

namespace {

using quarn_core::registry::Args;
using quarn_core::registry::CallContext;
using quarn_core::registry::CallerKind;
using quarn_core::registry::HandlerError;
using quarn_core::registry::HandlerResult;
using quarn_json::Value;
namespace approvals = quarn_core::agent_approvals;

// Takes the "approvalId" member out of the last argument; the argument goes when it is then
// empty. None when the last argument carries no approval id text (nothing is taken then).
std::optional<std::string> take_approval_id(quarn_json::Array& args) {
    if (args.empty() || !args.back().is_object()) return std::nullopt;
    auto& last = args.back().get_object();
    auto it = last.find("approvalId");
    if (it == last.end() || !it->value().is_string()) return std::nullopt;
    std::string id(it->value().get_string());
    last.erase(it);
    if (last.empty()) args.pop_back();
    return id;
}

quarn_json::Array array_of(const Args& args) {
    quarn_json::Array out;
    for (const auto& v : args.values())
        out.push_back(v);
    return out;
}

std::expected<quarn_contract::agent::ToolCall, std::string>
spend(const std::filesystem::path& data_dir, const std::string& id, std::string_view channel,
      const quarn_json::Array& args) {
    std::expected<quarn_contract::agent::ToolCall, std::string> spent =
        std::unexpected(std::string(approvals::kUnknown));
    approvals::with(data_dir,
                    [&](approvals::Ledger& ledger) { spent = ledger.use(id, channel, args); });
    return spent;
}

class FolderLedger final : public quarn_core::call_time::ApprovalsLedger {
public:
    explicit FolderLedger(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

    Value pending() override {
        std::vector<quarn_contract::agent::PendingApproval> rows;
        approvals::with(data_dir_, [&](approvals::Ledger& ledger) { rows = ledger.pending(); });
        return quarn_json::to_value(rows);
    }

    std::expected<void, std::string> deny(const std::string& approval_id) override {
        std::expected<void, std::string> denied;
        approvals::with(data_dir_,
                        [&](approvals::Ledger& ledger) { denied = ledger.deny(approval_id); });
        return denied;
    }

private:
    std::filesystem::path data_dir_;
};

template <class Record> std::optional<Record> parse(const Args& args) {
    auto record = quarn_json::from_value<Record>(args.at(0));
    if (!record) return std::nullopt;
    return std::move(*record);
}

boost::asio::awaitable<HandlerResult> policy(std::filesystem::path data_dir) {
    auto op = quarn_async::run_blocking(
        [data_dir] { return quarn_storage::agent_policy::read_policy(data_dir); });
    const bool on = co_await std::move(op);
    co_return quarn_json::to_value(quarn_contract::agent::AgentPolicy{on});
}

boost::asio::awaitable<HandlerResult> request(std::filesystem::path data_dir, CallContext ctx,
                                              Args args) {
    auto record = parse<quarn_contract::agent::ApprovalRequest>(args);
    if (!record)
        co_return std::unexpected(
            HandlerError("invalid_request: expected {tool, requestHash, summary, arguments}"));
    auto finding = quarn_async::run_blocking(
        [connection = ctx.connection] { return approvals::source_of(connection); });
    approvals::Source source = co_await std::move(finding);
    std::expected<std::string, std::string> opened;
    approvals::with(data_dir, [&](approvals::Ledger& ledger) {
        opened = ledger.open(*record, std::move(source));
    });
    if (!opened) co_return std::unexpected(HandlerError(std::move(opened.error())));
    co_return quarn_json::to_value(quarn_contract::agent::ApprovalTicket{std::move(*opened)});
}

HandlerResult consume(const std::filesystem::path& data_dir, const Args& args) {
    auto record = parse<quarn_contract::agent::ApprovalConsume>(args);
    if (!record)
        return std::unexpected(
            HandlerError("invalid_request: expected {approvalId, tool, requestHash}"));
    std::expected<void, std::string> consumed;
    approvals::with(data_dir, [&](approvals::Ledger& ledger) {
        consumed = ledger.advance(record->approval_id, record->tool, record->request_hash,
                                  approvals::State::Confirmed, approvals::State::Consumed);
    });
    quarn_contract::agent::ApprovalVerdict verdict;
    verdict.approved = consumed.has_value();
    if (!consumed) verdict.reason = std::move(consumed.error());
    return quarn_json::to_value(verdict);
}

bool names_provider(const Value& route) {
    const auto* o = route.if_object();
    return o && o->contains("cloudProvider");
}

} // namespace

bool agent_write(std::string_view channel) {
    return quarn_contract::agent::write_channel(channel);
}

boost::asio::awaitable<std::expected<Admitted, HandlerError>> admit(std::filesystem::path data_dir,
                                                                    CallContext ctx, Args args) {
    if (ctx.caller != CallerKind::Agent || !agent_write(ctx.channel))
        co_return Admitted{std::move(args), std::nullopt};
    const std::string channel = ctx.channel;
    auto read = quarn_async::run_blocking(
        [data_dir] { return quarn_storage::agent_policy::read_policy(data_dir); });
    if (const auto policy = co_await std::move(read); !policy)
        co_return std::unexpected(HandlerError(std::string(queue::kAgentWritesOff)));
    auto values = array_of(args);
    auto id = take_approval_id(values);
    if (!id) co_return std::unexpected(HandlerError(std::string(kApprovalRequired)));
    auto spent = spend(data_dir, *id, channel, values);
    if (!spent) co_return std::unexpected(HandlerError(std::move(spent.error())));
    co_return Admitted{Args(values), std::move(spent->active_entry)};
}

boost::asio::awaitable<std::expected<Admitted, HandlerError>>
admit_enqueue(std::filesystem::path data_dir, CallContext ctx, Args args) {
    auto admitting = admit(data_dir, ctx, std::move(args));
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    const Args& call = admitted->args;
    if (ctx.caller != CallerKind::Agent && call.size() >= 2 && !call.at(1).is_null()) {
        if (auto paid = paid_route(data_dir, call.at(0), call.at(1)); !paid)
            co_return std::unexpected(HandlerError(std::move(paid.error())));
    }
    if (call.size() >= 2 && names_provider(call.at(1)))
        co_return std::unexpected(HandlerError(std::string(kCloudUnavailable)));
    co_return std::move(*admitted);
}

std::string not_active(std::string_view entry) {
    return "not_active: queue entry " + std::string(entry) + " is not the one running";
}

std::expected<void, std::string> paid_route(const std::filesystem::path& data_dir,
                                            const Value& request, const Value& route) {
    if (!names_provider(route)) return {};
    quarn_json::Array call{request, route};
    auto id = take_approval_id(call);
    if (!id)
        return std::unexpected(std::string(kPaidRouteRefused) +
                               std::string(kPaidRouteNeedsApproval));
    auto spent = spend(data_dir, *id, "queue:enqueue", call);
    if (!spent) return std::unexpected(std::string(kPaidRouteRefused) + spent.error());
    return {};
}

std::shared_ptr<quarn_core::call_time::ApprovalsLedger> ledger(std::filesystem::path data_dir) {
    return std::make_shared<FolderLedger>(std::move(data_dir));
}

std::expected<void, quarn_core::registry::RegistryError>
register_from(quarn_core::registry::Registry& registry, const deps::SliceDeps& deps) {
    const auto data_dir = deps.data_dir;
    // Before any change of this run: a write killed mid-way left its temporary.
    quarn_storage::agent_policy::sweep_temporaries(data_dir);
    if (auto ok = registry.register_handler(
            "agent:policy", [data_dir](CallContext, Args) { return policy(data_dir); });
        !ok)
        return ok;
    if (auto ok = registry.register_handler("approvals:request",
                                            [data_dir](CallContext ctx, Args args) {
                                                return request(data_dir, std::move(ctx),
                                                               std::move(args));
                                            });
        !ok)
        return ok;
    if (auto ok = registry.register_handler("approvals:consume",
                                            [data_dir](CallContext, Args args) {
                                                return registry::ready(consume(data_dir, args));
                                            });
        !ok)
        return ok;
    return registry.register_handler("approvals:pending",
                                     quarn_core::call_time::approvals_pending(ledger(data_dir)));
}

} // namespace quarn_core::wiring::agent_policy
