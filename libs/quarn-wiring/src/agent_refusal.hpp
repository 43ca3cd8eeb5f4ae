#pragma once
// Agent callers refused by the handlers themselves, in the server's words. The server's
// allow-list turns agents away first; these stand behind it on the channels that delete a
// user's work or run a program for the caller.
#include "quarn_core/agent_token.hpp"
#include "quarn_core/registry.hpp"

#include <optional>

namespace quarn_core::wiring::agent {

// Any agent caller.
inline std::optional<quarn_core::registry::HandlerError>
refuse(const quarn_core::registry::CallContext& ctx) {
    if (ctx.caller != quarn_core::registry::CallerKind::Agent) return std::nullopt;
    return quarn_core::registry::HandlerError(quarn_core::agent_token::refusal(ctx.channel));
}

// An agent caller on a channel outside the agents' allow-list.
inline std::optional<quarn_core::registry::HandlerError>
refuse_off_list(const quarn_core::registry::CallContext& ctx) {
    if (quarn_core::agent_token::agent_may_call(ctx.channel)) return std::nullopt;
    return refuse(ctx);
}

} // namespace quarn_core::wiring::agent
