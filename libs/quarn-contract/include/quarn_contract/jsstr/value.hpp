#pragma once
// JSON values turned into texts the way the renderer's String() does.
#include "quarn_json/value.hpp"

#include <optional>
#include <string>

namespace quarn_contract::jsstr {

// String(value): "null", "false"/"true", numbers by js_number_to_string of their double,
// strings as they are, arrays as their elements joined with "," (null elements give the empty
// text, nested arrays flatten), objects "[object Object]".
std::string js_string(const quarn_json::Value& v);

// As js_string; an absent value gives "undefined". The pointer form takes nullptr as absent
// (not as JSON null), for members looked up with if_contains.
std::string js_string_opt(const std::optional<quarn_json::Value>& v);
std::string js_string_opt(const quarn_json::Value* v);

// The key under which an optional scalar member is grouped or compared: booleans, numbers and
// strings by their text (so the string "true" and true share a key), absent "\0undefined", and
// null, arrays and objects all "\0object". The leading NUL keeps both sentinels apart from any
// ordinary text.
std::string scalar_key(const std::optional<quarn_json::Value>& v);
std::string scalar_key(const quarn_json::Value* v);

} // namespace quarn_contract::jsstr
