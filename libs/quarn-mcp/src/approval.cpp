#include "quarn_mcp/approval.hpp"

#include "quarn_mcp/policy.hpp"

#include "quarn_contract/agent.hpp"
#include "quarn_json/ascii.hpp"

namespace quarn_mcp::approval {

quarn_json::Object strip_approval_id(const quarn_json::Object& arguments) {
    quarn_json::Object out;
    for (const auto& kv : arguments)
        if (kv.key() != "approvalId") out.emplace(kv.key(), kv.value());
    return out;
}

std::string request_hash(std::string_view tool, const quarn_json::Object& arguments) {
    return quarn_contract::agent::request_hash(tool, strip_approval_id(arguments));
}

bool valid_approval_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!quarn_json::ascii::is_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

bool denied(const quarn_json::Value& verdict) {
    const auto* o = verdict.if_object();
    const auto* reason = o ? o->if_contains("reason") : nullptr;
    if (!reason || !reason->is_string()) return false;
    const std::string_view text = reason->get_string();
    return text.substr(0, text.find(':')) == "approval_denied";
}

CheckResult check(core_client::CoreClient& core, std::string_view tool,
                  const quarn_json::Object& arguments) {
    const std::string hash = request_hash(tool, arguments);
    if (const auto* id = arguments.if_contains("approvalId"); id && id->is_string()) {
        const std::string approval_id(id->get_string());
        if (!valid_approval_id(approval_id))
            return Pending{"approvalId is not a valid approval id.", std::nullopt};
        quarn_json::Object consume;
        consume.emplace("approvalId", approval_id);
        consume.emplace("tool", tool);
        consume.emplace("requestHash", hash);
        auto verdict = core.invoke(quarn_contract::agent::channel::kConsume,
                                   quarn_json::Array{std::move(consume)});
        if (!verdict)
            return Pending{"The approval could not be verified with Quarn Core: " +
                               verdict.error().display(),
                           approval_id};
        const auto* o = verdict->if_object();
        const auto* approved = o ? o->if_contains("approved") : nullptr;
        if (approved && approved->is_bool() && approved->get_bool()) return Approved{approval_id};
        if (denied(*verdict)) return Denied{approval_id};
        return Pending{"Quarn has not recorded the user's approval for this exact request.",
                       approval_id};
    }
    quarn_json::Object request;
    request.emplace("tool", tool);
    request.emplace("requestHash", hash);
    request.emplace("summary", policy::summary(tool, arguments));
    request.emplace("arguments", strip_approval_id(arguments));
    auto ticket = core.invoke(quarn_contract::agent::channel::kRequest,
                              quarn_json::Array{std::move(request)});
    if (!ticket)
        return Pending{"An approval could not be requested from Quarn Core: " +
                           ticket.error().display(),
                       std::nullopt};
    const auto* o = ticket->if_object();
    const auto* id = o ? o->if_contains("approvalId") : nullptr;
    if (id && id->is_string() && valid_approval_id(id->get_string()))
        return Pending{"The user must approve this request in Quarn before it runs.",
                       std::string(id->get_string())};
    return Pending{"Quarn Core did not open an approval for this request.", std::nullopt};
}

} // namespace quarn_mcp::approval
