#include "quarn_engine_api/js_json.hpp"

#include "quarn_json/record_codec.hpp"
#include "quarn_json/value_readers.hpp"

namespace quarn_engine_api::js_json {

using quarn_json::Value;

std::expected<Value, provider::EngineProviderError>
encode_request(const quarn_contract::engine::GenerateRequest& request) {
    // The record writer cannot fail: every number it holds is finite or optional.
    return quarn_json::renderer_copy(quarn_json::to_value(request));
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
