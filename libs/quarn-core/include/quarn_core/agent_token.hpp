#pragma once
// The agent token: one shared cell that the desktop mints into and revokes, and that every
// server state reads. Copies share the cell.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_core::agent_token {

class AgentToken {
public:
    // A new, empty cell.
    AgentToken();

    // A fresh token replaces any earlier one, which stops matching at once.
    std::string mint();
    // Empties the cell; nothing matches any more.
    void revoke();
    // No when empty, else a constant-time comparison with the stored token.
    bool matches(std::string_view presented) const;

private:
    struct Cell {
        mutable std::mutex mutex;
        std::shared_ptr<const std::string> token; // guarded by mutex
    };
    std::shared_ptr<Cell> cell_;
};

// Attached to a request that the guard admitted with the agent token.
struct AgentCaller {};

// Whether an agent token may call the channel: only those the agent bridge's tools need, as the
// one table of who may write what lists them (quarn_contract::agent). Exact and case-sensitive.
bool agent_may_call(std::string_view channel);

// The refusal an agent caller reads for a channel it may not call.
std::string refusal(std::string_view channel);

} // namespace quarn_core::agent_token
