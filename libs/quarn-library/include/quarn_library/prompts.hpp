#pragma once
// The prompt history records of the library document.
#include "quarn_json/codec.hpp"

#include <string>

namespace quarn_library::prompts {

using quarn_json::field;

// All six members are required; other members are ignored.
struct PromptRecord {
    std::string id;
    std::string text;
    double first_used_at = 0;
    double last_used_at = 0;
    double use_count = 0;
    bool starred = false;

    static constexpr std::string_view json_name = "PromptRecord";
    static constexpr auto json_fields() {
        using P = PromptRecord;
        return std::tuple{field("id", &P::id),
                          field("text", &P::text),
                          field("firstUsedAt", &P::first_used_at),
                          field("lastUsedAt", &P::last_used_at),
                          field("useCount", &P::use_count),
                          field("starred", &P::starred)};
    }
};

} // namespace quarn_library::prompts
