#include "quarn_contract/assist_prompts/section_tags.hpp"

namespace quarn_contract::assist_prompts {

std::vector<std::string> section_tags(std::span<const std::string> sections) {
    std::vector<std::string> tags;
    tags.reserve(sections.size());
    for (const std::string& s : sections)
        tags.push_back("[" + s + "]");
    return tags;
}

} // namespace quarn_contract::assist_prompts
