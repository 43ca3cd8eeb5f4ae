#include "quarn_contract/text_assist.hpp"

namespace quarn_json {

Value Codec<quarn_contract::text_assist::AssistOutcome>::write(
    const quarn_contract::text_assist::AssistOutcome& outcome) {
    Object o;
    if (const auto* done = std::get_if<quarn_contract::text_assist::AssistDone>(&outcome)) {
        o.emplace("status", "done");
        Value fields = to_value(*done);
        for (auto& member : fields.get_object())
            o.emplace(member.key(), std::move(member.value()));
    } else {
        o.emplace("status", "cancelled");
    }
    return Value(std::move(o));
}

} // namespace quarn_json
