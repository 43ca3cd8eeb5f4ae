#include "quarn_contract/agent.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/writer.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

namespace quarn_contract::agent {

namespace {

void write_canonical_object(const Object& o, std::string& out) {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o)
        members.push_back(&kv);
    // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like),
    // which is the UTF-8 byte order the hash requires.
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
    });
    out.push_back('{');
    bool first = true;
    for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        quarn_json::append_string(out, kv->key());
        out.push_back(':');
        write_canonical(kv->value(), out);
    }
    out.push_back('}');
}

} // namespace

void write_canonical(const Value& v, std::string& out) {
    switch (v.kind()) {
    case boost::json::kind::object:
        write_canonical_object(v.get_object(), out);
        return;
    case boost::json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            write_canonical(e, out);
        }
        out.push_back(']');
        return;
    }
    default:
        quarn_json::append_value(out, v, quarn_json::WriteOptions{});
        return;
    }
}

std::string request_hash(std::string_view tool, const Object& arguments) {
    // "arguments" < "tool" in byte order, so the members are written in that order.
    std::string text = "{\"arguments\":";
    write_canonical_object(arguments, text);
    text += ",\"tool\":";
    quarn_json::append_string(text, tool);
    text.push_back('}');
    return digest::sha256_hex(text);
}

namespace {

// The members each write tool's calls are made of, in the order they take them.
constexpr std::array<std::string_view, 5> kSongRequest{"prompt", "lyrics", "durationSec", "seed",
                                                       "preset"};
constexpr std::array<std::string_view, 6> kSong{"prompt", "lyrics", "durationSec",
                                                "seed",   "preset", "cloudProvider"};
constexpr std::array<std::string_view, 2> kSplit{"trackId", "providerId"};
constexpr std::array<std::string_view, 1> kCancel{"entryId"};
constexpr std::array<std::string_view, 5> kPublish{"trackId", "title", "description", "tags",
                                                   "licence"};

// The named members that the arguments have, in this order; values copied.
Object pick(const Object& arguments, std::span<const std::string_view> names) {
    Object out;
    for (auto name : names)
        if (auto it = arguments.find(name); it != arguments.end()) out.emplace(name, it->value());
    return out;
}

Value member_or_null(const Object& arguments, std::string_view name) {
    auto it = arguments.find(name);
    return it == arguments.end() ? Value(nullptr) : it->value();
}

ToolCall call(std::string_view channel, quarn_json::Array args = {}) {
    return ToolCall{std::string(channel), std::move(args), std::nullopt};
}

} // namespace

std::vector<ToolCall> tool_calls(std::string_view tool, const Object& arguments) {
    if (tool == "generate_song") {
        quarn_json::Array args;
        args.emplace_back(pick(arguments, kSongRequest));
        if (auto it = arguments.find("cloudProvider"); it != arguments.end()) {
            Object route;
            route.emplace("cloudProvider", it->value());
            args.emplace_back(std::move(route));
        }
        return {call(channel::kEnqueue, std::move(args))};
    }
    if (tool == "split_stems") {
        quarn_json::Array args;
        args.emplace_back(member_or_null(arguments, "trackId"));
        if (auto it = arguments.find("providerId"); it != arguments.end())
            args.emplace_back(it->value());
        return {call(channel::kSplit, std::move(args))};
    }
    if (tool == "cancel_job") {
        auto it = arguments.find("entryId");
        if (it == arguments.end() || !it->value().is_string()) return {call(channel::kCancel)};
        const std::string id(it->value().get_string());
        quarn_json::Array remove;
        remove.emplace_back(id);
        ToolCall cancel = call(channel::kCancel);
        cancel.active_entry = id;
        return {call(channel::kRemove, std::move(remove)), std::move(cancel)};
    }
    if (tool == "publish_asset") {
        quarn_json::Array args;
        args.emplace_back(pick(arguments, kPublish));
        return {call(channel::kPublish, std::move(args))};
    }
    return {};
}

const ToolAccess* tool_access(std::string_view tool) {
    for (const auto& row : kToolAccess)
        if (row.tool == tool) return &row;
    return nullptr;
}

bool read_only_tool(std::string_view tool) {
    const auto* row = tool_access(tool);
    return row && row->writes.empty();
}

std::vector<std::string_view> agent_channels() {
    std::vector<std::string_view> out(std::begin(kApprovalChannels), std::end(kApprovalChannels));
    auto add = [&](std::span<const std::string_view> channels) {
        for (auto c : channels)
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    };
    for (const auto& row : kToolAccess) {
        add(row.reads);
        add(row.writes);
    }
    return out;
}

bool agent_channel(std::string_view name) {
    static const auto all = agent_channels();
    return std::find(all.begin(), all.end(), name) != all.end();
}

bool write_channel(std::string_view name) {
    for (const auto& row : kToolAccess)
        if (std::find(row.writes.begin(), row.writes.end(), name) != row.writes.end()) return true;
    return false;
}

std::span<const std::string_view> deciding_arguments(std::string_view tool) {
    if (tool == "generate_song") return kSong;
    if (tool == "split_stems") return kSplit;
    if (tool == "cancel_job") return kCancel;
    if (tool == "publish_asset") return kPublish;
    return {};
}

bool same_call(const ToolCall& call, std::string_view channel, const quarn_json::Array& args) {
    if (call.channel != channel || call.args.size() != args.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string mine;
        std::string theirs;
        write_canonical(call.args[i], mine);
        write_canonical(args[i], theirs);
        if (mine != theirs) return false;
    }
    return true;
}

} // namespace quarn_contract::agent
