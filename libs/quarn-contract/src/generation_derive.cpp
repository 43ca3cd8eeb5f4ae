#include "quarn_contract/generation_derive.hpp"

namespace quarn_contract::generation_derive {

std::optional<std::string_view> fixed_message(DeriveRefusalCode code) {
    switch (code) {
    case DeriveRefusalCode::MissingParentHash:
        return "this take has no audio fingerprint yet";
    case DeriveRefusalCode::NoEngine:
        return "no engine installed; install an engine pack first";
    case DeriveRefusalCode::Busy:
        return "the queue is full or the engine is changing; try again later";
    case DeriveRefusalCode::ParentMissing:
        return "the parent take is no longer in the library";
    case DeriveRefusalCode::ParentMismatch:
        return "the parent take's audio changed since this was planned";
    case DeriveRefusalCode::Unsupported:
        return "this host cannot run derived takes";
    case DeriveRefusalCode::UndeclaredCapability:
    case DeriveRefusalCode::InvalidRequest:
    case DeriveRefusalCode::EngineError:
        break;
    }
    return std::nullopt;
}

DeriveProgress DeriveProgress::started(std::string job_id, std::string operation,
                                       std::string engine_id) {
    DeriveProgress p;
    p.job_id = std::move(job_id);
    p.operation = std::move(operation);
    p.engine_id = std::move(engine_id);
    p.status = "started";
    return p;
}

} // namespace quarn_contract::generation_derive

namespace quarn_json {

Value Codec<quarn_contract::generation_derive::DeriveAnswer>::write(
    const quarn_contract::generation_derive::DeriveAnswer& a) {
    using namespace quarn_contract::generation_derive;
    Object out;
    const bool planned = std::holds_alternative<DerivePlan>(a.answer);
    out.emplace("status", planned ? "planned" : "refused");
    Value body = planned ? to_value(std::get<DerivePlan>(a.answer))
                         : to_value(std::get<DeriveRefusal>(a.answer));
    for (auto& kv : body.as_object())
        out.emplace(kv.key(), std::move(kv.value()));
    return Value(std::move(out));
}

} // namespace quarn_json
