#pragma once
// Strict-reading rules of processor protocol version 1, on top of the engine protocol's: the
// same "<JSON path>: <rule text>" messages, collected in order without stopping at the first.
#include "quarn_json/value.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_processor_api::json {

using ErrorList = std::vector<std::string>;

// "unknown field" for every member of `object` not in `keys` (document order), then "field is
// required" for every name of `keys` the object lacks (list order).
void exact_keys(const quarn_json::Object& object, std::span<const std::string_view> keys,
                std::string_view path, ErrorList& errors);

// The text when the value is a non-empty string of at most `max` UTF-16 code units.
std::optional<std::string> short_text(const quarn_json::Value* value, std::size_t max);

// The number when the value is a finite number with low <= x <= high.
std::optional<double> finite_in(const quarn_json::Value* value, double low, double high);

} // namespace quarn_processor_api::json
