#include "quarn_mcp/call.hpp"

#include "quarn_mcp/protocol.hpp"
#include "quarn_mcp/tools.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_mcp::call {

namespace {

using quarn_json::Object;
using quarn_json::Value;

std::optional<std::string> text_member(const Value& v, std::string_view name) {
    const auto* o = v.if_object();
    const auto* m = o ? o->if_contains(name) : nullptr;
    if (!m || !m->is_string()) return std::nullopt;
    return std::string(m->get_string());
}

} // namespace

Value tools_call(core_client::CoreClient& core, const std::optional<audit::Audit>& audit,
                 audit::Transport transport, const Value& id, const Value& params) {
    const auto name = text_member(params, "name");
    const auto* po = params.if_object();
    const auto* given = po ? po->if_contains("arguments") : nullptr;
    const Value arguments = given && !given->is_null() ? *given : Value(Object());
    auto approval_id = text_member(arguments, "approvalId");

    std::optional<Value> result;
    std::string error_text;
    std::string status;
    if (!name) {
        error_text = "name is required";
        status = "invalid_params";
    } else {
        auto outcome = tools::call_tool(core, *name, arguments);
        if (outcome) {
            Value structured(outcome->structured);
            Object r;
            Object item;
            item.emplace("type", "text");
            item.emplace("text", quarn_json::to_string(structured));
            r.emplace("content", quarn_json::Array{Value(std::move(item))});
            r.emplace("structuredContent", structured);
            r.emplace("isError", outcome->is_error);
            result = Value(std::move(r));
            auto s = text_member(structured, "status");
            status = s ? *s : "unknown";
            if (auto named = text_member(structured, "approvalId")) approval_id = named;
        } else {
            error_text = outcome.error().display();
            status = outcome.error().kind == tools::ToolCallError::Kind::UnknownTool
                         ? "unknown_tool"
                         : "invalid_arguments";
        }
    }
    if (audit) {
        audit::AuditEntry entry{arguments, status, name, approval_id, transport};
        audit->record(entry, core.secrets());
    }
    if (result) return protocol::result_reply(id, std::move(*result));
    return protocol::error_reply(id, -32602, error_text);
}

void record_unauthorized(const std::optional<audit::Audit>& audit, audit::Transport transport,
                         const std::vector<std::string>& secrets, std::string_view body,
                         bool token_presented) {
    if (!audit) return;
    Value parsed(nullptr);
    if (quarn_json::utf8::is_valid(body))
        if (auto p = quarn_json::parse(body, {quarn_json::DuplicateKeys::LastWins, 128}))
            parsed = *p;
    std::optional<std::string> tool;
    if (text_member(parsed, "method") == std::optional<std::string>("tools/call")) {
        const auto* o = parsed.if_object();
        const auto* params = o->if_contains("params");
        if (params) tool = text_member(*params, "name");
    }
    Object args;
    if (token_presented) args.emplace("token", "[redacted]");
    audit->record(
        audit::AuditEntry{Value(std::move(args)), "unauthorized", tool, std::nullopt, transport},
        secrets);
}

} // namespace quarn_mcp::call
