#include "quarn_mcp/protocol.hpp"

#include "quarn_mcp/call.hpp"
#include "quarn_mcp/tools.hpp"

#include "quarn_json/reader.hpp"

#include <array>

namespace quarn_mcp::protocol {

namespace {

using quarn_json::Object;
using quarn_json::Value;

constexpr std::array<std::string_view, 3> kVersions{"2025-06-18", "2025-03-26", "2024-11-05"};

Value initialize_result(std::string_view asked) {
    std::string_view version = kVersions.front();
    for (auto v : kVersions)
        if (asked == v) version = v;
    Object tools;
    tools.emplace("listChanged", false);
    Object capabilities;
    capabilities.emplace("tools", std::move(tools));
    Object info;
    info.emplace("name", "quarn-mcp");
    info.emplace("title", "Quarn");
    info.emplace("version", "0.0.1");
    Object result;
    result.emplace("protocolVersion", version);
    result.emplace("capabilities", std::move(capabilities));
    result.emplace("serverInfo", std::move(info));
    result.emplace("instructions", kInstructions);
    return result;
}

} // namespace

Value result_reply(const Value& id, Value result) {
    Object o;
    o.emplace("jsonrpc", "2.0");
    o.emplace("id", id);
    o.emplace("result", std::move(result));
    return o;
}

Value error_reply(const Value& id, std::int64_t code, std::string_view message) {
    Object error;
    error.emplace("code", code);
    error.emplace("message", message);
    Object o;
    o.emplace("jsonrpc", "2.0");
    o.emplace("id", id);
    o.emplace("error", std::move(error));
    return o;
}

McpServer::McpServer(std::shared_ptr<core_client::CoreClient> core, audit::Transport transport)
    : core_(std::move(core)), transport_(transport) {}

McpServer McpServer::with_audit(audit::Audit recorder) const {
    McpServer s = *this;
    s.audit_ = std::move(recorder);
    return s;
}

McpServer McpServer::with_audit_secret(std::string secret) const {
    McpServer s = *this;
    if (s.audit_) s.audit_ = std::move(*s.audit_).with_secret(std::move(secret));
    return s;
}

McpServer McpServer::with_transport(audit::Transport transport) const {
    McpServer s = *this;
    s.transport_ = transport;
    return s;
}

std::optional<Value> McpServer::handle_text(std::string_view text) const {
    // Repeated keys keep the last, as JSON-RPC peers written in JavaScript would read them.
    auto parsed = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins, 128});
    if (!parsed) return error_reply(nullptr, -32700, "Parse error");
    return handle_value(*parsed);
}

std::optional<Value> McpServer::handle_value(const Value& value) const {
    if (!value.is_array()) return handle_one(value);
    const auto& batch = value.get_array();
    if (batch.empty()) return error_reply(nullptr, -32600, "Invalid Request");
    quarn_json::Array replies;
    for (const auto& message : batch)
        if (auto reply = handle_one(message)) replies.push_back(std::move(*reply));
    if (replies.empty()) return std::nullopt;
    return Value(std::move(replies));
}

std::optional<Value> McpServer::handle_one(const Value& message) const {
    const auto invalid = [](const Value& id) { return error_reply(id, -32600, "Invalid Request"); };
    const auto* m = message.if_object();
    if (!m) return invalid(nullptr);
    const auto* version = m->if_contains("jsonrpc");
    if (!version || !version->is_string() || version->get_string() != "2.0")
        return invalid(nullptr);
    const auto* method = m->if_contains("method");
    if (!method) {
        if (m->contains("result") || m->contains("error")) return std::nullopt;
        return invalid(nullptr);
    }
    const auto* id = m->if_contains("id");
    if (id && !quarn_json::is_number(*id) && !id->is_string()) return invalid(nullptr);
    const Value reply_id = id ? *id : Value(nullptr);
    if (!method->is_string()) return invalid(reply_id);
    const auto* params_member = m->if_contains("params");
    const Value params = params_member ? *params_member : Value(nullptr);
    if (!params.is_null() && !params.is_object()) {
        if (!id) return std::nullopt;
        return error_reply(reply_id, -32602, "params must be an object");
    }
    if (!id) return std::nullopt;
    const std::string_view name = method->get_string();
    if (name == "ping") return result_reply(reply_id, Object());
    if (name == "initialize") {
        const auto* asked =
            params.is_object() ? params.get_object().if_contains("protocolVersion") : nullptr;
        if (!asked || !asked->is_string())
            return error_reply(reply_id, -32602, "protocolVersion is required");
        return result_reply(reply_id, initialize_result(asked->get_string()));
    }
    if (name == "tools/list") {
        quarn_json::Array list;
        for (const auto& tool : tools::tool_definitions())
            list.push_back(tools::to_value(tool));
        Object result;
        result.emplace("tools", std::move(list));
        return result_reply(reply_id, std::move(result));
    }
    if (name == "tools/call") return call::tools_call(*core_, audit_, transport_, reply_id, params);
    return error_reply(reply_id, -32601, "Method not found: " + std::string(name));
}

void McpServer::audit_unauthorized(std::string_view body, bool token_presented) const {
    if (!audit_) return;
    call::record_unauthorized(audit_, transport_, core_->secrets(), body, token_presented);
}

} // namespace quarn_mcp::protocol
