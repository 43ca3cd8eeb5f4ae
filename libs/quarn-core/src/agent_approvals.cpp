#include "quarn_core/agent_approvals.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_process/procfs.hpp"
#include "quarn_storage/ids.hpp"

#include <algorithm>
#include <mutex>

namespace quarn_core::agent_approvals {

namespace {

// The refusal for an approval that is not in the state an operation expects.
std::string refusal(State current, State expected) {
    switch (current) {
    case State::Pending:
        return "not_confirmed: the user has not approved this request";
    case State::Confirmed:
        if (expected == State::Consumed) return "not_consumed: the approval was not consumed";
        return "not_confirmed: the user has not approved this request";
    case State::Consumed:
    case State::Used:
        return std::string(kAlreadyUsed);
    case State::Denied:
        return "approval_denied: the user denied this request in Quarn";
    }
    return std::string(kAlreadyUsed);
}

// A value as JSON text, with every such character inside its strings as a \u escape: what an
// argument holds is shown, and nothing in it can turn the text around it.
std::string shown_json(const quarn_json::Value& value) {
    const std::string text = quarn_json::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = quarn_json::utf8::decode_at(text, i);
        const std::size_t step = cp.valid ? cp.length : 1;
        if (cp.valid && quarn_contract::names::is_hidden(cp.value)) {
            // A tag character lies above U+FFFF: JSON writes it as its two surrogates.
            const auto escape = [&out](std::uint32_t unit) {
                out += "\\u";
                quarn_json::ascii::append_hex(out, static_cast<unsigned char>(unit >> 8));
                quarn_json::ascii::append_hex(out, static_cast<unsigned char>(unit & 0xFF));
            };
            const auto c = static_cast<std::uint32_t>(cp.value);
            if (c > 0xFFFF) {
                escape(0xD800 + ((c - 0x10000) >> 10));
                escape(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                escape(c);
            }
        } else {
            out.append(text.substr(i, step));
        }
        i += step;
    }
    return out;
}

} // namespace

std::string account(const Approval& approval) {
    const std::string tool = quarn_contract::names::without_hidden(approval.tool);
    const auto deciding = quarn_contract::agent::deciding_arguments(approval.tool);
    std::string lines;
    std::size_t used = 0;
    for (auto name : deciding) {
        const auto it = approval.arguments.find(name);
        if (it == approval.arguments.end()) continue;
        ++used;
        const std::string value = shown_json(it->value());
        const std::size_t length = quarn_contract::unicode::scalar_count(value);
        lines += "\n" + std::string(name);
        if (length > kMaxShownArgument) {
            lines += " (cut: the first " + std::to_string(kMaxShownArgument) + " of " +
                     std::to_string(length) + " characters)";
            lines += ": " +
                     std::string(quarn_contract::unicode::scalar_prefix(value, kMaxShownArgument)) +
                     "…";
        } else {
            lines += ": " + value;
        }
    }
    std::string text = "Run " + tool + " once";
    text +=
        lines.empty() ? " with no arguments that change what it does." : " with these arguments:";
    text += lines;
    const std::size_t others = approval.arguments.size() - used;
    if (others == 1) text += "\nOne more argument was sent; it changes nothing.";
    if (others > 1)
        text += "\n" + std::to_string(others) + " more arguments were sent; they change nothing.";
    return text;
}

quarn_contract::agent::PendingApproval listed(const Approval& approval, Instant now) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(approval.expires_at - now);
    return {approval.id,
            quarn_contract::names::without_hidden(approval.tool),
            quarn_contract::names::without_hidden(approval.summary),
            approval.state == State::Confirmed,
            left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0u,
            account(approval)};
}

Ledger::Ledger() : clock_([] { return std::chrono::steady_clock::now(); }) {}

Instant Ledger::now() const {
    return clock_();
}

void Ledger::set_clock(Clock clock) {
    clock_ = std::move(clock);
}

std::optional<Approval> Ledger::get(const std::string& id) const {
    const auto found = approvals_.find(id);
    if (found == approvals_.end()) return std::nullopt;
    return found->second;
}

bool Ledger::answer(const std::string& id, bool approved) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end() || found->second.state != State::Pending) return false;
    found->second.state = approved ? State::Confirmed : State::Denied;
    return approved;
}

std::optional<Approval> Ledger::ask(const std::string& id) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end() || found->second.state != State::Pending) return std::nullopt;
    found->second.asked = true;
    return found->second;
}

void Ledger::put(Approval approval) {
    auto id = approval.id;
    approvals_.insert_or_assign(std::move(id), std::move(approval));
}

void Ledger::sweep(Instant now) {
    std::erase_if(approvals_, [&](const auto& entry) { return entry.second.expires_at <= now; });
}

std::optional<std::string> Ledger::room_for(const Source& asker) const {
    struct Load {
        std::string_view group;
        std::size_t waiting = 0;
        // The newest pending approval not yet shown: the one the user has had the least time to
        // look at.
        const Approval* newest = nullptr;
    };
    std::map<std::string_view, Load> groups;
    std::map<std::string_view, Load> agents;
    for (const auto& [id, approval] : approvals_) {
        if (approval.state != State::Pending && approval.state != State::Confirmed) continue;
        const auto& from = approval.source;
        agents[from.agent].group = from.group;
        for (auto* load : {&groups[from.group], &agents[from.agent]}) {
            ++load->waiting;
            if (approval.state == State::Pending && !approval.asked &&
                (!load->newest || approval.expires_at > load->newest->expires_at))
                load->newest = &approval;
        }
    }
    // Of the loads that `admits`, the one holding most that has a pending approval to give way.
    auto largest = [](const std::map<std::string_view, Load>& loads, auto admits) {
        const Load* best = nullptr;
        for (const auto& [key, load] : loads)
            if (load.newest && admits(key, load) && (!best || load.waiting > best->waiting))
                best = &load;
        return best;
    };
    auto waiting_of = [](const std::map<std::string_view, Load>& loads, std::string_view key) {
        const auto found = loads.find(key);
        return found == loads.end() ? std::size_t{0} : found->second.waiting;
    };
    // Another source holding at least two more than the asker's gives way: the process of it
    // that holds most. A source holding none always finds room, so sources made at will, one
    // request each, cannot fill the list against a newcomer; two sources holding one each never
    // take each other's place.
    const std::size_t own_group = waiting_of(groups, asker.group);
    const std::size_t gap = own_group == 0 ? 1 : 2;
    if (const auto* group = largest(groups, [&](std::string_view key, const Load& load) {
            return key != asker.group && load.waiting >= own_group + gap;
        })) {
        const auto name = group->newest->source.group;
        const auto* agent =
            largest(agents, [&](std::string_view, const Load& load) { return load.group == name; });
        return (agent ? agent : group)->newest->id;
    }
    // Else, within the asker's source, another process holding at least two more than the
    // asker.
    const std::size_t own_agent = waiting_of(agents, asker.agent);
    if (const auto* agent = largest(agents, [&](std::string_view key, const Load& load) {
            return load.group == asker.group && key != asker.agent && load.waiting >= own_agent + 2;
        }))
        return agent->newest->id;
    return std::nullopt;
}

std::expected<std::string, std::string>
Ledger::open(const quarn_contract::agent::ApprovalRequest& request, Source source) {
    if (request.tool.empty() || quarn_contract::unicode::is_blank(request.summary))
        return std::unexpected("invalid_request: tool and summary are required");
    if (quarn_contract::agent::request_hash(request.tool, request.arguments) !=
        request.request_hash)
        return std::unexpected("hash_mismatch: requestHash does not match tool and arguments");
    // What still waits for the user or the agent counts, in all and per agent. An answer frees
    // a place: asking again after a denial takes the user's denial again, so it cannot flood.
    std::size_t waiting = 0;
    std::size_t of_agent = 0;
    for (const auto& [id, approval] : approvals_) {
        if (approval.state != State::Pending && approval.state != State::Confirmed) continue;
        ++waiting;
        if (approval.source.agent == source.agent) ++of_agent;
    }
    constexpr std::string_view kTooMany =
        "too_many_approvals: answer or let earlier requests expire";
    if (of_agent >= kMaxApprovalsPerAgent || approvals_.size() >= kMaxKept)
        return std::unexpected(std::string(kTooMany));
    if (waiting >= kMaxApprovals) {
        const auto giving_way = room_for(source);
        if (!giving_way) return std::unexpected(std::string(kTooMany));
        approvals_.erase(*giving_way);
    }
    std::string id = quarn_storage::ids::random_hex(16);
    while (approvals_.contains(id))
        id = quarn_storage::ids::random_hex(16);
    put(Approval{id, request.tool, request.request_hash,
                 std::string(quarn_contract::unicode::scalar_prefix(request.summary, kMaxSummary)),
                 request.arguments, now() + kLifetime, State::Pending, std::move(source)});
    return id;
}

std::expected<void, std::string> Ledger::advance(const std::string& id, std::string_view tool,
                                                 std::string_view request_hash, State expected,
                                                 State next) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end()) return std::unexpected(std::string(kUnknown));
    Approval& approval = found->second;
    if (approval.tool != tool || approval.request_hash != request_hash)
        return std::unexpected(std::string(kMismatch));
    if (approval.state != expected) return std::unexpected(refusal(approval.state, expected));
    approval.state = next;
    return {};
}

std::expected<quarn_contract::agent::ToolCall, std::string>
Ledger::use(const std::string& id, std::string_view channel, const quarn_json::Array& args) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end()) return std::unexpected(std::string(kUnknown));
    Approval& approval = found->second;
    auto calls = quarn_contract::agent::tool_calls(approval.tool, approval.arguments);
    auto match = std::find_if(calls.begin(), calls.end(), [&](const auto& call) {
        return quarn_contract::agent::same_call(call, channel, args);
    });
    if (match == calls.end()) return std::unexpected(std::string(kMismatch));
    if (approval.state != State::Consumed)
        return std::unexpected(refusal(approval.state, State::Consumed));
    approval.state = State::Used;
    return std::move(*match);
}

std::vector<quarn_contract::agent::PendingApproval> Ledger::pending() const {
    const Instant at = now();
    std::vector<quarn_contract::agent::PendingApproval> out;
    for (const auto& [id, approval] : approvals_)
        if (approval.state == State::Pending || approval.state == State::Confirmed)
            out.push_back(listed(approval, at));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.expires_in_sec != b.expires_in_sec) return a.expires_in_sec < b.expires_in_sec;
        return a.approval_id < b.approval_id;
    });
    return out;
}

std::expected<void, std::string> Ledger::deny(const std::string& id) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end()) return std::unexpected(std::string(kUnknown));
    switch (found->second.state) {
    case State::Pending:
    case State::Confirmed:
        found->second.state = State::Denied;
        return {};
    case State::Consumed:
    case State::Used:
        return std::unexpected(std::string(kAlreadyUsed));
    case State::Denied:
        return std::unexpected("already_denied: this request was already denied");
    }
    return {};
}

Source source_of(const std::optional<quarn_core::registry::Connection>& connection) {
    if (!connection) return {"session", "session"};
    namespace procfs = quarn_process::procfs;
    const auto inode = procfs::peer_socket_inode(connection->peer_address, connection->peer_port,
                                                 connection->local_address, connection->local_port);
    if (!inode) return {"unknown", "unknown"};
    // A process by its id and its start time, so that a reused id names another one.
    const auto named = [](std::uint32_t pid) -> std::optional<std::string> {
        const auto started = procfs::start_time(pid);
        if (!started) return std::nullopt;
        return std::to_string(pid) + "/" + std::to_string(*started);
    };
    Source source;
    for (const auto pid : procfs::holders_of_socket(*inode)) {
        const auto agent = named(pid);
        if (!agent) continue;
        const auto parent = procfs::parent_of(pid);
        const auto group = parent ? named(*parent) : std::nullopt;
        source.agent += (source.agent.empty() ? "process " : " ") + *agent;
        source.group += (source.group.empty() ? "started by " : " ") + group.value_or("unknown");
    }
    if (source.agent.empty()) return {"unknown", "unknown"};
    return source;
}

namespace {

struct Table {
    std::mutex mutex;
    std::map<std::filesystem::path, Ledger> ledgers; // guarded by mutex
};

Table& table() {
    static Table t;
    return t;
}

} // namespace

void with(const std::filesystem::path& data_dir, const std::function<void(Ledger&)>& operation) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Ledger& ledger = t.ledgers[data_dir];
    ledger.sweep(ledger.now());
    operation(ledger);
}

} // namespace quarn_core::agent_approvals
