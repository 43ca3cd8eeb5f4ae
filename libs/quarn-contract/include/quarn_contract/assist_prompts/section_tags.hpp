#pragma once
// The section tags that the lyrics instruction lets a text model use.
#include <span>
#include <string>
#include <vector>

namespace quarn_contract::assist_prompts {

// Each section name between "[" and "]", same length and order; nothing checked or merged.
std::vector<std::string> section_tags(std::span<const std::string> sections);

} // namespace quarn_contract::assist_prompts
