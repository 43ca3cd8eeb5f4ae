#include "quarn_contract/styles/registry_name.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/unicode.hpp"

namespace quarn_contract::styles {

namespace {

constexpr std::size_t kMaxSlug = 40;
constexpr std::size_t kKeyUnits = 8;

} // namespace

std::string style_registry_name(std::string_view display_name, std::string_view key) {
    std::string slug;
    bool dropped = false;
    // Only ASCII letters and digits are kept, so walking UTF-8 bytes is enough: every byte of a
    // character beyond ASCII is a dropped character, inside one run.
    for (char u : unicode::to_lower(display_name)) {
        const bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9');
        if (!keep) {
            dropped = true;
            continue;
        }
        if (dropped && !slug.empty()) slug.push_back('-');
        dropped = false;
        slug.push_back(u);
    }
    if (slug.empty()) slug = "style";
    if (slug.size() > kMaxSlug) slug.resize(kMaxSlug);
    slug.push_back('-');
    slug += jsstr::utf16_prefix(key, kKeyUnits);
    return slug;
}

} // namespace quarn_contract::styles
