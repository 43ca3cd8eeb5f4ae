#pragma once
// The strict JSON text reader: one value, nothing but whitespace after it, repeated keys handled
// as the caller chooses, nesting limited, numbers correctly rounded.
#include "quarn_json/error.hpp"
#include "quarn_json/input.hpp"
#include "quarn_json/value.hpp"

#include <string_view>

namespace quarn_json {

struct ParseOptions {
    DuplicateKeys duplicates = DuplicateKeys::Refuse;
    std::size_t max_depth = 128;
};

Result<Value> parse(std::string_view text, ParseOptions options = {});

} // namespace quarn_json
