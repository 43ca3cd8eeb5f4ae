#pragma once
// The result of planning one gesture channel and the follow-up work kept with its ticket.
#include "quarn_core/wiring/gesture/agent_work.hpp"
#include "quarn_core/wiring/gesture/dialogs_work.hpp"
#include "quarn_core/wiring/gesture/reply.hpp"

#include "quarn_json/value.hpp"

#include <string>
#include <variant>

namespace quarn_core::wiring::gesture::channels {

// What finishing runs once the ticket is redeemed; "none" for reveals, drags and the like.
struct Work {
    struct None {};
    struct StorageLocation {};
    struct Feedback {
        std::string label;
        bool diagnostics = false; // a diagnostics reference was attached
    };
    struct Dialog {
        dialogs::Work work;
    };
    struct CompatibilityProof {
        std::string adapter_id;
    };
    struct Agent {
        AgentWork work;
    };
    std::variant<None, StorageLocation, Feedback, Dialog, CompatibilityProof, Agent> value;
};

} // namespace quarn_core::wiring::gesture::channels

namespace quarn_core::wiring::gesture {

struct Planned {
    // Answered at once: no ticket, nothing for the shell to do.
    struct Reply {
        quarn_json::Value reply;
    };
    // A native action for the shell, and the work its report finishes.
    struct Gesture {
        Kind kind;
        quarn_json::Value spec;
        channels::Work work;
    };
    std::variant<Reply, Gesture> value;

    static Planned answer(quarn_json::Value reply) { return Planned{Reply{std::move(reply)}}; }
    static Planned gesture(Kind kind, quarn_json::Value spec, channels::Work work = {}) {
        return Planned{Gesture{kind, std::move(spec), std::move(work)}};
    }
    const Reply* as_reply() const { return std::get_if<Reply>(&value); }
    const Gesture* as_gesture() const { return std::get_if<Gesture>(&value); }
};

} // namespace quarn_core::wiring::gesture
