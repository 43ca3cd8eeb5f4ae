#pragma once
// The derive channels' answer (a plan or a refusal) and the progress of a running derive job.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quarn_contract::generation_derive {

using quarn_json::field;
using quarn_json::Value;

enum class DeriveRefusalCode : std::uint8_t {
    MissingParentHash,
    UndeclaredCapability,
    NoEngine,
    InvalidRequest,
    Busy,
    ParentMissing,
    ParentMismatch,
    Unsupported,
    EngineError,
};

// The fixed message the derive channels send with a code; nothing for the codes whose message
// is composed (undeclared_capability, invalid_request, engine_error).
std::optional<std::string_view> fixed_message(DeriveRefusalCode code);

// The engine_error message of a derived take that was stopped.
inline constexpr std::string_view kDeriveStoppedMessage = "the derived take was stopped";

} // namespace quarn_contract::generation_derive

template <> struct quarn_json::EnumTags<quarn_contract::generation_derive::DeriveRefusalCode> {
    static constexpr std::array<std::string_view, 9> tags{
        "missing_parent_hash", "undeclared_capability", "no_engine",   "invalid_request", "busy",
        "parent_missing",      "parent_mismatch",       "unsupported", "engine_error"};
};

namespace quarn_contract::generation_derive {

struct DeriveRefusal {
    DeriveRefusalCode code = DeriveRefusalCode::InvalidRequest;
    std::string message;

    bool operator==(const DeriveRefusal&) const = default;

    static constexpr std::string_view json_name = "DeriveRefusal";
    template <class = void> static constexpr auto json_fields() {
        return quarn_json::Fields{field("code", &DeriveRefusal::code),
                                  field("message", &DeriveRefusal::message)};
    }
};

struct DerivePlan {
    std::string operation;        // "cover", "extend" or "repaint"
    std::string engine_operation; // "music.cover", "music.extend" or "music.inpaint"
    std::string engine_id;
    std::string ace_task; // the "task_type" of ace_request; empty when it has none
    Value recipe;         // the second-generation recipe; null where none was written
    Value ace_request;    // the first-generation synthesis request
    Value result;         // the cover, extend or repaint result
    std::optional<std::string> job_id;

    bool operator==(const DerivePlan&) const = default;

    static constexpr std::string_view json_name = "DerivePlan";
    template <class = void> static constexpr auto json_fields() {
        using P = DerivePlan;
        return quarn_json::Fields{
            field("operation", &P::operation), field("engineOperation", &P::engine_operation),
            field("engineId", &P::engine_id),  field("aceTask", &P::ace_task),
            field("recipe", &P::recipe),       field("aceRequest", &P::ace_request),
            field("result", &P::result),       field("jobId", &P::job_id)};
    }
};

// Written with the tag first: {"status":"planned", ...plan} or {"status":"refused","code",
// "message"}.
struct DeriveAnswer {
    std::variant<DerivePlan, DeriveRefusal> answer;

    bool operator==(const DeriveAnswer&) const = default;
};

// One step of a running derive job, payload of "generation:derive-progress".
struct DeriveProgress {
    std::string job_id;
    std::string operation;
    std::string engine_id;
    std::string status; // "started", "done", "cancelled" or "failed"
    std::optional<std::string> track_id;
    std::optional<std::string> code;
    std::optional<std::string> message;

    bool operator==(const DeriveProgress&) const = default;

    static DeriveProgress started(std::string job_id, std::string operation, std::string engine_id);

    static constexpr std::string_view json_name = "DeriveProgress";
    template <class = void> static constexpr auto json_fields() {
        using P = DeriveProgress;
        return quarn_json::Fields{
            field("jobId", &P::job_id),       field("operation", &P::operation),
            field("engineId", &P::engine_id), field("status", &P::status),
            field("trackId", &P::track_id),   field("code", &P::code),
            field("message", &P::message)};
    }
};

} // namespace quarn_contract::generation_derive

template <> struct quarn_json::Codec<quarn_contract::generation_derive::DeriveAnswer> {
    static Value write(const quarn_contract::generation_derive::DeriveAnswer& a);
};
