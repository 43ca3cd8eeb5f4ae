#pragma once
// JSON rules of the second-generation engine protocol.
#include "quarn_contract/engine.hpp"
#include "quarn_json/codec.hpp"

#include <cstdint>

namespace quarn_engine_api::json {

// The protocol's unsigned 32-bit rule: a JSON number (else the expectation "f64") that is finite,
// whole and within 0..4294967295 (1.0 is 1); otherwise "expected an unsigned integer, got " and
// the number in plain decimal. The same rule as the generation request's seeds.
using DeU32 = quarn_contract::engine::JsU32;

quarn_json::Result<std::uint32_t> de_u32(const quarn_json::Value& v);

} // namespace quarn_engine_api::json
