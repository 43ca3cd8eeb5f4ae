#pragma once
#include "quarn_json/utf8.hpp"

#include <string_view>

namespace quarn_core::detail {

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
inline bool valid_utf8(std::string_view s) {
    return quarn_json::utf8::is_valid(s);
}

} // namespace quarn_core::detail
