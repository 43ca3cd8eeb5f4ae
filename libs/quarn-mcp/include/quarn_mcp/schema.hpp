#pragma once
// The small subset of JSON Schema that the tools' input schemas use, every problem as a text.
#include "quarn_json/value.hpp"

#include <string>
#include <vector>

namespace quarn_mcp::schema {

// The problems of `value` against `schema`, in the order found; empty when it conforms.
std::vector<std::string> validate(const quarn_json::Value& schema, const quarn_json::Value& value,
                                  const std::string& path);

void check(const quarn_json::Value& schema, const quarn_json::Value& value, const std::string& path,
           std::vector<std::string>& problems);

} // namespace quarn_mcp::schema
