#include "quarn_mcp/tools.hpp"

#include "quarn_contract/agent.hpp"

#include <cmath>
#include <limits>

namespace quarn_mcp::tools {

namespace {

using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

Object string_schema(std::optional<std::uint64_t> min, std::uint64_t max,
                     std::string_view description = {}) {
    Object o;
    o.emplace("type", "string");
    if (min) o.emplace("minLength", *min);
    o.emplace("maxLength", max);
    if (!description.empty()) o.emplace("description", description);
    return o;
}

Object input_schema(std::initializer_list<std::string_view> required, Object properties) {
    Object o;
    o.emplace("type", "object");
    o.emplace("additionalProperties", false);
    if (required.size() != 0) {
        Array names;
        for (auto n : required)
            names.emplace_back(n);
        o.emplace("required", std::move(names));
    }
    o.emplace("properties", std::move(properties));
    return o;
}

Object generate_song_properties() {
    Object p;
    p.emplace("prompt", string_schema(1, 4000, "Style and mood of the song."));
    p.emplace("lyrics", string_schema(std::nullopt, 20000, "Lyrics; omit for an instrumental."));
    Object duration;
    duration.emplace("type", "number");
    duration.emplace("exclusiveMinimum", 0);
    duration.emplace("description", "Length in seconds.");
    p.emplace("durationSec", std::move(duration));
    Object seed;
    seed.emplace("type", "integer");
    seed.emplace("minimum", 0);
    seed.emplace("maximum", std::uint64_t{4294967295});
    seed.emplace("description", "Synthesis seed (uint32); omit for a random one.");
    p.emplace("seed", std::move(seed));
    p.emplace("preset", string_schema(1, 200, "Engine preset id, as shown by list_capabilities."));
    p.emplace("cloudProvider",
              string_schema(1, 200,
                            "Paid cloud provider id. Omit to generate on this machine for free."));
    p.emplace("approvalId", approval_id_schema());
    return p;
}

Object list_library_properties() {
    Object p;
    Object limit;
    limit.emplace("type", "integer");
    limit.emplace("minimum", 1);
    limit.emplace("maximum", 200);
    limit.emplace("description", "How many tracks to return (default 50).");
    p.emplace("limit", std::move(limit));
    Object offset;
    offset.emplace("type", "integer");
    offset.emplace("minimum", 0);
    offset.emplace("description", "How many tracks to skip (default 0).");
    p.emplace("offset", std::move(offset));
    return p;
}

Object publish_asset_properties() {
    Object p;
    p.emplace("trackId", id_schema("Library track id from list_library."));
    p.emplace("title", string_schema(1, 200));
    p.emplace("description", string_schema(std::nullopt, 4000));
    Object tags;
    tags.emplace("type", "array");
    tags.emplace("maxItems", 20);
    tags.emplace("items", string_schema(1, 50));
    p.emplace("tags", std::move(tags));
    p.emplace("licence", string_schema(1, 100, "Licence id; omit for the user's default."));
    p.emplace("approvalId", approval_id_schema());
    return p;
}

} // namespace

Value to_value(const ToolDef& tool) {
    Object o;
    o.emplace("name", tool.name);
    o.emplace("title", tool.title);
    o.emplace("description", tool.description);
    o.emplace("inputSchema", tool.input_schema);
    o.emplace("annotations", tool.annotations);
    return o;
}

Object annotations(std::string_view tool, bool destructive, bool open_world) {
    Object o;
    o.emplace("readOnlyHint", quarn_contract::agent::read_only_tool(tool));
    o.emplace("destructiveHint", destructive);
    o.emplace("openWorldHint", open_world);
    return o;
}

Object id_schema(std::string_view description) {
    return string_schema(1, 200, description);
}

Object approval_id_schema() {
    return string_schema(1, 128,
                         "The approvalId from an earlier pending_approval result for this exact "
                         "request, once the user has approved it in Quarn.");
}

std::vector<ToolDef> tool_definitions() {
    std::vector<ToolDef> tools;
    tools.reserve(7);
    tools.push_back({"list_capabilities", "List capabilities",
                     "What this machine can do right now, from the Quarn planner: which jobs "
                     "(generate, stems, training...) are available, with which recipe, and why "
                     "others are not.",
                     input_schema({}, {}), annotations("list_capabilities", false, false)});
    tools.push_back(
        {"generate_song", "Generate a song",
         "Queue a song generation. A write tool: it needs agent write access on in Quarn "
         "Settings (else status write_disabled) and returns status pending_approval until the "
         "user approves that exact request in Quarn; repeat the same call with the approvalId "
         "afterwards. Naming a cloudProvider also spends the user's money.",
         input_schema({"prompt", "durationSec", "preset"}, generate_song_properties()),
         annotations("generate_song", false, true)});
    tools.push_back({"queue_status", "Queue status",
                     "The generation queue: entries with their status and progress, the active "
                     "entry, whether the queue is paused.",
                     input_schema({}, {}), annotations("queue_status", false, false)});
    Object cancel;
    cancel.emplace("entryId", id_schema("Queue entry id from queue_status."));
    cancel.emplace("approvalId", approval_id_schema());
    tools.push_back({"cancel_job", "Cancel a job",
                     "Cancel a generation. Without entryId it cancels the one running now. With "
                     "entryId it cancels that entry if it is running, or removes it if it is "
                     "still waiting. A write tool: needs agent write access and the user's "
                     "approval (pending_approval, then repeat with approvalId).",
                     input_schema({}, std::move(cancel)), annotations("cancel_job", true, false)});
    tools.push_back({"list_library", "List the library",
                     "Tracks in the user's library, in the order Quarn lists them.",
                     input_schema({}, list_library_properties()),
                     annotations("list_library", false, false)});
    Object split;
    split.emplace("trackId", id_schema("Library track id from list_library."));
    split.emplace("providerId",
                  id_schema("Stem processor plugin id; omit for the user's default."));
    split.emplace("approvalId", approval_id_schema());
    tools.push_back({"split_stems", "Split stems",
                     "Split a library track into stems (vocals, drums, bass, other) with a local "
                     "stem processor. A write tool: needs agent write access and the user's "
                     "approval (pending_approval, then repeat with approvalId).",
                     input_schema({"trackId"}, std::move(split)),
                     annotations("split_stems", false, false)});
    tools.push_back({"publish_asset", "Publish an asset",
                     "Publish a library track to the Zandrel asset store. Publishing is public, "
                     "so this always returns status pending_approval until the user approves "
                     "that exact request in Quarn; repeat the same call with the approvalId "
                     "afterwards.",
                     input_schema({"trackId"}, publish_asset_properties()),
                     annotations("publish_asset", false, true)});
    return tools;
}

std::optional<ToolDef> find_tool(std::string_view name) {
    for (auto& tool : tool_definitions())
        if (tool.name == name) return std::move(tool);
    return std::nullopt;
}

Object pick(const Object& arguments, std::initializer_list<std::string_view> names) {
    Object out;
    for (auto name : names)
        if (const auto* v = arguments.if_contains(name)) out.emplace(name, *v);
    return out;
}

std::optional<std::uint64_t> as_u64(const Value& value) {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64()) {
        if (value.get_int64() < 0) return std::nullopt;
        return static_cast<std::uint64_t>(value.get_int64());
    }
    if (!value.is_double()) return std::nullopt;
    const double d = value.get_double();
    if (!(d >= 0) || std::trunc(d) != d) return std::nullopt;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

std::string ToolCallError::display() const {
    if (kind == Kind::UnknownTool) return "Unknown tool: " + name;
    std::string text = "Invalid arguments for " + name + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i != 0) text += "; ";
        text += problems[i];
    }
    return text;
}

} // namespace quarn_mcp::tools
