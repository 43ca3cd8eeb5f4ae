#include "quarn_jobs/agent_approvals.hpp"

#include <mutex>

namespace quarn_jobs::agent_approvals {

std::optional<Approval> Ledger::get(const std::string& id) const {
    const auto found = approvals_.find(id);
    if (found == approvals_.end()) return std::nullopt;
    return found->second;
}

bool Ledger::answer(const std::string& id, bool approved) {
    const auto found = approvals_.find(id);
    if (found == approvals_.end() || found->second.state != State::Pending) return false;
    found->second.state = approved ? State::Approved : State::Denied;
    return approved;
}

void Ledger::put(Approval approval) {
    auto id = approval.id;
    approvals_.insert_or_assign(std::move(id), std::move(approval));
}

void Ledger::sweep(Instant now) {
    std::erase_if(approvals_, [&](const auto& entry) { return entry.second.expires_at <= now; });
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
    const Instant now = std::chrono::steady_clock::now();
    auto& t = table();
    std::lock_guard lock(t.mutex);
    Ledger& ledger = t.ledgers[data_dir];
    ledger.sweep(now);
    operation(ledger);
}

} // namespace quarn_jobs::agent_approvals
