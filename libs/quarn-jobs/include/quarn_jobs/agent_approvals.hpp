#pragma once
// The per-request approvals agents ask the user for, one ledger per data folder, all behind one
// process-wide lock. An approval lives 600 s from its request, a ledger holds at most 64, and
// each one lets exactly one mapped channel call run once.
#include "quarn_contract/agent.hpp"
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

namespace quarn_jobs::agent_approvals {

using Instant = std::chrono::steady_clock::time_point;
// The ledger's time source; the monotonic clock unless a test gives its own.
using Clock = std::function<Instant()>;

inline constexpr std::chrono::seconds kLifetime{600};
inline constexpr std::size_t kMaxApprovals = 64;
inline constexpr std::size_t kMaxSummary = 500;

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
};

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
    // Adds (or replaces) one approval.
    void put(Approval approval);
    // Drops every approval whose expiry has been reached.
    void sweep(Instant now);

    // Checks the request and adds it pending; its new identifier, or the refusal text.
    std::expected<std::string, std::string> open(const quarn_contract::agent::ApprovalRequest& r);
    // Moves the approval from `expected` to `next` when tool and hash are its own.
    std::expected<void, std::string> advance(const std::string& id, std::string_view tool,
                                             std::string_view request_hash, State expected,
                                             State next);
    // Spends a consumed approval on one channel call (consumed → used): the call must be one
    // its tool and arguments map to. The mapped call it matched, or the refusal text.
    std::expected<quarn_contract::agent::ToolCall, std::string>
    use(const std::string& id, std::string_view channel, const quarn_json::Array& args);
    // Pending and confirmed approvals, the one expiring first first.
    std::vector<quarn_contract::agent::PendingApproval> pending() const;
    // Denies a pending or confirmed approval, or answers why not.
    std::expected<void, std::string> deny(const std::string& id);

private:
    std::map<std::string, Approval> approvals_;
    Clock clock_;
};

// Runs `operation` on the data folder's ledger under the one lock of all ledgers, after removing
// the approvals expired by the ledger's clock; a folder met the first time gets an empty ledger.
void with(const std::filesystem::path& data_dir, const std::function<void(Ledger&)>& operation);

} // namespace quarn_jobs::agent_approvals
