#include "quarn_engine_api/js_json.hpp"

#include "quarn_json/number.hpp"
#include "quarn_json/value_readers.hpp"

namespace quarn_engine_api::js_json {

using quarn_json::Value;

Value js_numbers(const Value& value) {
    switch (value.kind()) {
    case boost::json::kind::double_:
        return quarn_json::json_number(value.get_double());
    case boost::json::kind::array: {
        quarn_json::Array out;
        out.reserve(value.get_array().size());
        for (const Value& e : value.get_array())
            out.push_back(js_numbers(e));
        return Value(std::move(out));
    }
    case boost::json::kind::object: {
        quarn_json::Object out;
        out.reserve(value.get_object().size());
        for (const auto& m : value.get_object())
            out.emplace(m.key(), js_numbers(m.value()));
        return Value(std::move(out));
    }
    default:
        return value;
    }
}

std::expected<Value, provider::EngineProviderError>
encode_request(const quarn_contract::engine::GenerateRequest& request) {
    // The record writer cannot fail: every number it holds is finite or optional.
    return js_numbers(quarn_json::to_value(request));
}

std::expected<quarn_contract::engine::GenerateRequest, provider::EngineProviderError>
decode_request(Value value) {
    auto r = quarn_json::value_readers::read<quarn_contract::engine::GenerateRequest>(value);
    if (!r)
        return std::unexpected(provider::EngineProviderError::msg(
            "generation request is invalid: " + r.error().message));
    return std::move(*r);
}

} // namespace quarn_engine_api::js_json
