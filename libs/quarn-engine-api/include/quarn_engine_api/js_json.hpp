#pragma once
// Generation requests to and from JSON with the renderer's number rules: a request a channel
// brings is read once, as the queue admits it; a request written out carries its numbers exactly
// as the renderer would have written them (2.0 as 2).
#include "quarn_contract/engine.hpp"
#include "quarn_engine_api/provider_error.hpp"
#include "quarn_json/value.hpp"

#include <expected>

namespace quarn_engine_api::js_json {

// The request written by its own writer, its numbers then made the renderer's
// (quarn_json::renderer_copy).
std::expected<quarn_json::Value, provider::EngineProviderError>
encode_request(const quarn_contract::engine::GenerateRequest& request);

// The request read by its own reader; any failure gives "generation request is invalid: " and
// the reader's message.
std::expected<quarn_contract::engine::GenerateRequest, provider::EngineProviderError>
decode_request(quarn_json::Value value);

} // namespace quarn_engine_api::js_json
