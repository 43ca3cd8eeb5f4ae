#include "quarn_mcp/policy.hpp"

#include "quarn_contract/agent.hpp"

namespace quarn_mcp::policy {

namespace {

std::string text_of(const quarn_json::Object& arguments, std::string_view name) {
    const auto* v = arguments.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

} // namespace

bool is_write_tool(std::string_view tool) {
    return !quarn_contract::agent::read_only_tool(tool);
}

std::optional<std::string> writes_enabled(core_client::CoreClient& core) {
    auto reply = core.invoke(quarn_contract::agent::channel::kPolicy, {});
    if (!reply) {
        if (reply.error().kind == core_client::CoreCallError::Kind::NotConnected)
            return reply.error().display();
        return std::string(kWritesOff) +
               " (The setting could not be read from Quarn Core: " + reply.error().display() + ")";
    }
    const auto* o = reply->if_object();
    const auto* on = o ? o->if_contains("writeTools") : nullptr;
    if (on && on->is_bool() && on->get_bool()) return std::nullopt;
    return std::string(kWritesOff);
}

std::optional<std::string> approval_reason(std::string_view tool,
                                           const quarn_json::Object& arguments) {
    if (!is_write_tool(tool)) return std::nullopt;
    if (tool == "cancel_job") return "deletes";
    if (tool == "publish_asset") return "publishes";
    if (tool == "generate_song" && arguments.contains("cloudProvider")) return "spends money";
    return "writes";
}

std::string summary(std::string_view tool, const quarn_json::Object& arguments) {
    if (tool == "generate_song") {
        if (arguments.contains("cloudProvider"))
            return "Generate a song with paid cloud provider " +
                   text_of(arguments, "cloudProvider") + " (preset " +
                   text_of(arguments, "preset") + ")";
        return "Generate a song on this machine (preset " + text_of(arguments, "preset") + ")";
    }
    if (tool == "split_stems")
        return "Split track " + text_of(arguments, "trackId") + " into stems";
    if (tool == "cancel_job") {
        if (arguments.contains("entryId"))
            return "Cancel or remove queue entry " + text_of(arguments, "entryId");
        return "Cancel the generation running now";
    }
    if (tool == "publish_asset")
        return "Publish track " + text_of(arguments, "trackId") + " to the Zandrel asset store";
    return std::string(tool);
}

} // namespace quarn_mcp::policy
