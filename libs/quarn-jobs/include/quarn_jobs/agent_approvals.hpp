#pragma once
// The per-request approvals agents ask the user for, one ledger per data folder, all behind one
// process-wide lock. An approval lives 600 s from its request.
#include "quarn_json/value.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quarn_jobs::agent_approvals {

using Instant = std::chrono::steady_clock::time_point;

enum class State : std::uint8_t { Pending, Approved, Denied, Consumed };

struct Approval {
    std::string id;
    std::string tool;
    std::string request_hash;
    std::string summary;          // at most 500 characters as stored; the agent's own words
    quarn_json::Object arguments; // the tool call's actual arguments
    Instant expires_at;
    State state = State::Pending;
};

class Ledger {
public:
    // A copy of the approval, whatever its state; none when there is none with that id.
    std::optional<Approval> get(const std::string& id) const;
    // Marks a pending approval approved or denied; true only when it was pending and approved.
    bool answer(const std::string& id, bool approved);
    // Adds (or replaces) one approval.
    void put(Approval approval);
    // Drops every approval whose expiry has been reached.
    void sweep(Instant now);

private:
    std::map<std::string, Approval> approvals_;
};

// Runs `operation` on the data folder's ledger under the one lock of all ledgers, after removing
// the expired approvals; a folder met the first time gets an empty ledger.
void with(const std::filesystem::path& data_dir, const std::function<void(Ledger&)>& operation);

} // namespace quarn_jobs::agent_approvals
