#include "quarn_mcp/approval.hpp"
#include "quarn_mcp/policy.hpp"
#include "quarn_mcp/redact.hpp"
#include "quarn_mcp/schema.hpp"
#include "quarn_mcp/tools.hpp"

#include "quarn_contract/agent.hpp"

namespace quarn_mcp::tools {

namespace {

using core_client::CoreClient;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

constexpr std::string_view kDeniedText =
    "Denied by the user in Quarn. This request will not run; do not retry it with this "
    "approvalId. Ask the user before requesting it again.";

Object head(std::string_view status, std::string_view tool) {
    Object o;
    o.emplace("status", status);
    o.emplace("tool", tool);
    return o;
}

// The positional arguments of one write call as the Core reads them, with the consumed approval
// id the Core spends: inside a trailing options object where the call has one
// (`generate_song` naming a cloud provider), else as a trailing {"approvalId"} of its own.
Array with_approval(std::string_view tool, Array args, const std::string& approval_id) {
    if (tool == "generate_song" && args.size() == 2 && args.back().is_object()) {
        args.back().get_object().emplace("approvalId", approval_id);
        return args;
    }
    Object trailing;
    trailing.emplace("approvalId", approval_id);
    args.emplace_back(std::move(trailing));
    return args;
}

// The one channel call of a write tool, as the shared map builds it.
core_client::CoreResult run_write(CoreClient& core, std::string_view tool, const Object& arguments,
                                  const std::string& approval_id) {
    auto calls = quarn_contract::agent::tool_calls(tool, approval::strip_approval_id(arguments));
    if (calls.empty())
        return std::unexpected(
            core_client::CoreCallError::channel("no call for " + std::string(tool)));
    auto& call = calls.front();
    return core.invoke(call.channel, with_approval(tool, std::move(call.args), approval_id));
}

ToolOutcome list_library(CoreClient& core, const Object& arguments, const Secrets& secrets) {
    auto reply = core.invoke(quarn_contract::agent::channel::kLibrary, {});
    if (!reply || !reply->is_array()) return ToolOutcome::core("list_library", reply, secrets);
    const auto& tracks = reply->get_array();
    const auto count = [&](std::string_view name, std::uint64_t fallback) {
        const auto* v = arguments.if_contains(name);
        auto n = v ? as_u64(*v) : std::nullopt;
        return n ? *n : fallback;
    };
    const std::uint64_t limit = count("limit", 50);
    const std::uint64_t offset = count("offset", 0);
    Array page;
    for (std::uint64_t i = offset; i < tracks.size() && page.size() < limit; ++i)
        page.push_back(tracks[i]);
    Object data;
    data.emplace("total", static_cast<std::uint64_t>(tracks.size()));
    data.emplace("offset", offset);
    data.emplace("tracks", std::move(page));
    return ToolOutcome::ok("list_library", data, secrets);
}

// Whether the Core serves publishing to agents: asked with a call that no Core runs (it
// carries no approval), so that an approval is never opened for what cannot run. Its refusal
// text when it does not.
std::optional<core_client::CoreCallError> publish_unavailable(CoreClient& core) {
    auto probe = core.invoke(quarn_contract::agent::channel::kPublish, {});
    if (probe) return std::nullopt;
    const auto& e = probe.error();
    if (e.kind == core_client::CoreCallError::Kind::ChannelError &&
        e.detail.starts_with("approval_required:"))
        return std::nullopt;
    return e;
}

} // namespace

ToolOutcome ToolOutcome::ok(std::string_view tool, const Value& data, const Secrets& secrets) {
    Object o = head("ok", tool);
    o.emplace("data", redact::redact(data, secrets));
    return {std::move(o), false};
}

ToolOutcome ToolOutcome::error(std::string_view tool, std::string_view text,
                               const Secrets& secrets) {
    Object o = head("error", tool);
    o.emplace("error", redact::redact_text(text, secrets));
    return {std::move(o), true};
}

ToolOutcome ToolOutcome::core(std::string_view tool, const core_client::CoreResult& reply,
                              const Secrets& secrets) {
    if (reply) return ok(tool, *reply, secrets);
    return error(tool, reply.error().display(), secrets);
}

ToolOutcome cancel_job(CoreClient& core, const Object& arguments, const std::string& approval_id,
                       const Secrets& secrets) {
    constexpr std::string_view kTool = "cancel_job";
    const auto stripped = approval::strip_approval_id(arguments);
    const auto calls = quarn_contract::agent::tool_calls(kTool, stripped);
    const auto* entry = arguments.if_contains("entryId");
    std::optional<std::string> id;
    std::string action = "cancelled-active";
    core_client::CoreResult reply;
    if (!entry || !entry->is_string()) {
        reply = core.invoke(calls.front().channel,
                            with_approval(kTool, calls.front().args, approval_id));
    } else {
        id = std::string(entry->get_string());
        auto snapshot = core.invoke(quarn_contract::agent::channel::kSnapshot, {});
        if (!snapshot) return ToolOutcome::error(kTool, snapshot.error().display(), secrets);
        const Object* found = nullptr;
        const auto* so = snapshot->if_object();
        const auto* entries = so ? so->if_contains("entries") : nullptr;
        if (entries && entries->is_array())
            for (const auto& e : entries->get_array()) {
                const auto* eo = e.if_object();
                const auto* eid = eo ? eo->if_contains("id") : nullptr;
                if (eid && eid->is_string() && eid->get_string() == *id) {
                    found = eo;
                    break;
                }
            }
        if (!found) return ToolOutcome::error(kTool, "No queue entry with id " + *id, secrets);
        const auto* status_value = found->if_contains("status");
        const std::string status = status_value && status_value->is_string()
                                       ? std::string(status_value->get_string())
                                       : std::string();
        const auto* active = so->if_contains("activeId");
        // The shared map lists the removal first and the cancel bound to the entry second.
        if (active && active->is_string() && active->get_string() == *id) {
            reply = core.invoke(calls.at(1).channel,
                                with_approval(kTool, calls.at(1).args, approval_id));
        } else if (status == "running") {
            return ToolOutcome::error(
                kTool, "Queue entry " + *id + " is running but is not the active entry", secrets);
        } else if (status == "pending") {
            action = "removed-pending";
            reply = core.invoke(calls.at(0).channel,
                                with_approval(kTool, calls.at(0).args, approval_id));
        } else {
            return ToolOutcome::error(kTool, "Queue entry " + *id + " is already " + status,
                                      secrets);
        }
    }
    if (!reply) return ToolOutcome::error(kTool, reply.error().display(), secrets);
    Object data;
    data.emplace("action", action);
    if (id) data.emplace("entryId", *id);
    data.emplace("result", *reply);
    return ToolOutcome::ok(kTool, data, secrets);
}

std::expected<ToolOutcome, ToolCallError> call_tool(CoreClient& core, std::string_view name,
                                                    const Value& arguments) {
    auto tool = find_tool(name);
    if (!tool)
        return std::unexpected(
            ToolCallError{ToolCallError::Kind::UnknownTool, std::string(name), {}});
    auto problems = schema::validate(Value(tool->input_schema), arguments, "arguments");
    if (!problems.empty())
        return std::unexpected(ToolCallError{ToolCallError::Kind::InvalidArguments,
                                             std::string(tool->name), std::move(problems)});
    const Object args = arguments.is_object() ? arguments.get_object() : Object();
    const Secrets secrets = core.secrets();

    std::optional<std::string> consumed;
    if (policy::is_write_tool(name)) {
        if (auto off = policy::writes_enabled(core)) {
            Object o = head("write_disabled", name);
            o.emplace("message", redact::redact_text(*off, secrets));
            return ToolOutcome{std::move(o), true};
        }
        if (name == "publish_asset")
            if (auto refused = publish_unavailable(core))
                return ToolOutcome::error(name, refused->display(), secrets);
    }
    if (auto reason = policy::approval_reason(name, args)) {
        auto result = approval::check(core, name, args);
        if (auto* pending = std::get_if<approval::Pending>(&result)) {
            Object o = head("pending_approval", name);
            o.emplace("requires", *reason);
            o.emplace("requestHash", approval::request_hash(name, args));
            if (pending->approval_id) o.emplace("approvalId", *pending->approval_id);
            o.emplace("message", redact::redact_text(pending->message, secrets));
            return ToolOutcome{std::move(o), false};
        }
        if (auto* denial = std::get_if<approval::Denied>(&result)) {
            Object o = head("approval_denied", name);
            o.emplace("approvalId", denial->approval_id);
            o.emplace("message", kDeniedText);
            return ToolOutcome{std::move(o), true};
        }
        consumed = std::get<approval::Approved>(result).approval_id;
    }

    if (name == "list_library") return list_library(core, args, secrets);
    // The other read tools pass on the one channel the table gives them.
    if (quarn_contract::agent::read_only_tool(name))
        return ToolOutcome::core(
            name, core.invoke(quarn_contract::agent::tool_access(name)->reads.front(), {}),
            secrets);
    if (!consumed)
        return ToolOutcome::error(name, std::string(name) + " needs the user's approval", secrets);
    if (name == "cancel_job") return cancel_job(core, args, *consumed, secrets);
    return ToolOutcome::core(name, run_write(core, name, args, *consumed), secrets);
}

} // namespace quarn_mcp::tools
