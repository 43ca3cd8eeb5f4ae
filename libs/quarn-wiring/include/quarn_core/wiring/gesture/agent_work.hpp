#pragma once
// What an agent-access confirmation keeps with its ticket. The value to save is not carried:
// consent always means switching on.
#include <string>
#include <variant>

namespace quarn_core::wiring::gesture {

struct AgentWork {
    struct Policy {};
    struct Connections {};
    struct Approval {
        std::string id;
    };
    std::variant<Policy, Connections, Approval> value;
};

} // namespace quarn_core::wiring::gesture
