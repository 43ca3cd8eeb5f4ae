#pragma once
// The per-request approvals agents ask the user for, one ledger per data folder, all behind one
// process-wide lock. An approval lives 600 s from its request and lets exactly one mapped channel
// call run once. A ledger holds at most 64 approvals that wait for the user or the agent, so the
// user's list stays short, and at most 8 of them from one agent process. Every agent token
// holder may start processes without end, so places are shared by source as well: a request
// that finds the ledger full takes the place of a pending request of a source that holds at
// least two more than its own (the process that started the asker, then the asker among that
// source's processes). One source's flood so sheds its own requests and never keeps another's
// out; an answer or an expiry frees a place too.
#include "quarn_contract/agent.hpp"
#include "quarn_core/registry.hpp"
#include "quarn_json/value.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::agent_approvals {

using Instant = std::chrono::steady_clock::time_point;
// The ledger's time source; the monotonic clock unless a test gives its own.
using Clock = std::function<Instant()>;

inline constexpr std::chrono::seconds kLifetime{600};
inline constexpr std::size_t kMaxApprovals = 64;
inline constexpr std::size_t kMaxApprovalsPerAgent = 8;
// Every approval kept, answered ones included: only the user answers, so this is reached only by
// a user who answers hundreds in ten minutes; it bounds the ledger's memory all the same.
inline constexpr std::size_t kMaxKept = 1024;
inline constexpr std::size_t kMaxSummary = 500;
// Longest text of one argument's value in the account of a request; a longer one is cut there
// and the account says so.
inline constexpr std::size_t kMaxShownArgument = 1000;

// Who asks for an approval: `agent`, the process that holds the request's connection, and
// `group`, the one that started it.
struct Source {
    std::string group;
    std::string agent;
    friend bool operator==(const Source&, const Source&) = default;
};

// pending → confirmed (the user) → consumed (the bridge) → used (the Core ran the call); denied
// from pending or confirmed.
enum class State : std::uint8_t { Pending, Confirmed, Consumed, Used, Denied };

struct Approval {
    std::string id;
    std::string tool;
    std::string request_hash;
    std::string summary;          // at most 500 characters as stored; the agent's own words
    quarn_json::Object arguments; // the tool call's actual arguments, which bound what it may run
    Instant expires_at;
    State state = State::Pending;
    // Who asked, for the shares (see source_of).
    Source source;
    // The user has been shown its question: it no longer gives way to other requests, so a
    // dialog open on it is never answered "unknown".
    bool asked = false;
};

// The Core's own account of what the approval lets run, from the tool and its actual arguments:
// "Run <tool> once with these arguments:" and a line per argument the tool's calls are made of,
// in their order, each value as JSON, whole up to kMaxShownArgument characters (a longer one is
// cut and its line says how much is shown). Arguments that change nothing are only counted.
// Characters that would change how the text shows (controls, direction marks and overrides)
// are written as JSON escapes in values and left out of the tool's name.
std::string account(const Approval& approval);

// What the user is shown of an approval at `now`: its id, its tool and the agent's summary
// without the characters that change how a text shows, whether it is confirmed, the whole
// seconds left, and the account.
quarn_contract::agent::PendingApproval listed(const Approval& approval, Instant now);

inline constexpr std::string_view kUnknown = "unknown_approval: no such approval, or it expired";
inline constexpr std::string_view kMismatch =
    "hash_mismatch: the approval is for a different request";
inline constexpr std::string_view kAlreadyUsed = "already_used: an approval is single use";

class Ledger {
public:
    Ledger();

    Instant now() const;
    void set_clock(Clock clock);

    // A copy of the approval, whatever its state; none when there is none with that id.
    std::optional<Approval> get(const std::string& id) const;
    // Marks a pending approval confirmed or denied; true only when it was pending and confirmed.
    bool answer(const std::string& id, bool approved);
    // A copy of the pending approval, marked as shown to the user; none when nothing with that
    // id is pending.
    std::optional<Approval> ask(const std::string& id);
    // Adds (or replaces) one approval.
    void put(Approval approval);
    // Drops every approval whose expiry has been reached.
    void sweep(Instant now);

    // Checks the request and adds it pending for `source`, in the place of another source's
    // pending request when the ledger is full and that source holds more (see above); its new
    // identifier, or the refusal text.
    std::expected<std::string, std::string> open(const quarn_contract::agent::ApprovalRequest& r,
                                                 Source source = {});
    // Moves the approval from `expected` to `next` when tool and hash are its own.
    std::expected<void, std::string> advance(const std::string& id, std::string_view tool,
                                             std::string_view request_hash, State expected,
                                             State next);
    // Spends a consumed approval on one channel call (consumed → used): the call must be one
    // its tool and arguments map to. The mapped call it matched, or the refusal text.
    std::expected<quarn_contract::agent::ToolCall, std::string>
    use(const std::string& id, std::string_view channel, const quarn_json::Array& args);
    // Pending and confirmed approvals as listed, the one expiring first first.
    std::vector<quarn_contract::agent::PendingApproval> pending() const;
    // Denies a pending or confirmed approval, or answers why not.
    std::expected<void, std::string> deny(const std::string& id);

private:
    // The pending approval that gives way to a request of `asker` in a full ledger, or none.
    std::optional<std::string> room_for(const Source& asker) const;

    std::map<std::string, Approval> approvals_;
    Clock clock_;
};

// Who asks: the processes that hold the other end of the call's loopback connection and the
// processes that started them, each by its id and start time (so a reused id is another one),
// found through /proc; "session" for a call without an agent's connection, "unknown" for what
// /proc does not tell. Blocking file reads.
Source source_of(const std::optional<quarn_core::registry::Connection>& connection);

// Runs `operation` on the data folder's ledger under the one lock of all ledgers, after removing
// the approvals expired by the ledger's clock; a folder met the first time gets an empty ledger.
void with(const std::filesystem::path& data_dir, const std::function<void(Ledger&)>& operation);

} // namespace quarn_core::agent_approvals
