#include "quarn_core/agent_token.hpp"

#include "quarn_core/auth.hpp"

#include "quarn_contract/agent.hpp"

namespace quarn_core::agent_token {

AgentToken::AgentToken() : cell_(std::make_shared<Cell>()) {}

std::string AgentToken::mint() {
    auto token = std::make_shared<const std::string>(auth::generate_token());
    std::lock_guard lock(cell_->mutex);
    cell_->token = token;
    return *token;
}

void AgentToken::revoke() {
    std::shared_ptr<const std::string> old;
    std::lock_guard lock(cell_->mutex);
    old = std::move(cell_->token);
    cell_->token.reset();
}

bool AgentToken::matches(std::string_view presented) const {
    std::shared_ptr<const std::string> token;
    {
        std::lock_guard lock(cell_->mutex);
        token = cell_->token;
    }
    return token && auth::token_matches(presented, *token);
}

std::string refusal(std::string_view channel) {
    return "an agent token cannot call " + std::string(channel);
}

bool agent_may_call(std::string_view channel) {
    return quarn_contract::agent::agent_channel(channel);
}

} // namespace quarn_core::agent_token
