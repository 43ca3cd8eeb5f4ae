#pragma once
// Reading the process environment as text. Not installed.
#include <cstdlib>
#include <optional>
#include <string>

#include "quarn_storage/utf8.hpp"

namespace quarn_storage::detail {

// The variable's value; none when it is unset or its value is not valid UTF-8.
inline std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!quarn_storage::utf8::valid(text)) return std::nullopt;
    return text;
}

} // namespace quarn_storage::detail
