#pragma once
// The earlier spelling of the White_Space helpers, kept so that code written against it still
// builds. The property and its trimming live in quarn_contract/unicode.hpp; use that in new code.
#include "quarn_contract/unicode.hpp"

#include <string_view>

namespace quarn_contract::white_space {

using unicode::is_blank;
using unicode::is_white_space;

inline std::string_view trim(std::string_view s) {
    return unicode::trim_white_space(s);
}

} // namespace quarn_contract::white_space
