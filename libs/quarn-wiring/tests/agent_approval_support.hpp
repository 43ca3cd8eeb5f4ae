#pragma once
// The approval ledger's requests as the agent tests open them: any request, from the process
// `agent` that the process `group` started, and the refusal of a full ledger.
#include "quarn_core/agent_approvals.hpp"

#include "quarn_contract/agent.hpp"

#include <string>

namespace quarn_wiring_test::agent_writes_test {

inline const std::string kTooMany = "too_many_approvals: answer or let earlier requests expire";

inline quarn_contract::agent::ApprovalRequest any_request() {
    quarn_contract::agent::ApprovalRequest r;
    r.tool = "cancel_job";
    r.summary = "s";
    r.request_hash = quarn_contract::agent::request_hash("cancel_job", {});
    return r;
}

// The process `agent` started by the process `group`.
inline quarn_core::agent_approvals::Source source(int group, int agent) {
    return {"started by " + std::to_string(group), "process " + std::to_string(agent)};
}

} // namespace quarn_wiring_test::agent_writes_test
