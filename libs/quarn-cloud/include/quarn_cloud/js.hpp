#pragma once
// The shared test of the registry readers for a bounded text.
#include "quarn_json/value.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace quarn_cloud::js {

// The text when `value` is a string of 1 to `limit` UTF-16 code units; otherwise nothing.
std::optional<std::string> bounded_text(const quarn_json::Value* value, std::size_t limit);

} // namespace quarn_cloud::js
