#include "quarn_contract/styles/registry_name.hpp"

#include "quarn_contract/jsstr/strings.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <vector>

namespace quarn_contract::styles {

namespace {

constexpr std::size_t kMaxSlug = 40;
constexpr std::size_t kKeyUnits = 8;

// UTF-8 to lower-cased UTF-16 by the root locale's full mappings (final sigma, one-to-many).
// Malformed UTF-8 becomes U+FFFD, which the slug drops like any other non-ASCII character.
std::u16string lower_utf16(std::string_view text) {
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) return {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    std::u16string utf16(text.size(), u'\0');
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return {};
    utf16.resize(static_cast<std::size_t>(len16));

    // Lower-casing may lengthen the text; ask for the length when the first guess is short.
    std::u16string lower(utf16.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t n =
            u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                         static_cast<int32_t>(utf16.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            lower.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return {};
        lower.resize(static_cast<std::size_t>(n));
        return lower;
    }
    return {};
}

} // namespace

std::string style_registry_name(std::string_view display_name, std::string_view key) {
    std::string slug;
    bool dropped = false;
    // Only ASCII letters and digits are kept, so walking UTF-16 units is enough: both units of a
    // surrogate pair are dropped characters, inside one run.
    for (char16_t u : lower_utf16(display_name)) {
        const bool keep = (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
        if (!keep) {
            dropped = true;
            continue;
        }
        if (dropped && !slug.empty()) slug.push_back('-');
        dropped = false;
        slug.push_back(static_cast<char>(u));
    }
    if (slug.empty()) slug = "style";
    if (slug.size() > kMaxSlug) slug.resize(kMaxSlug);
    slug.push_back('-');
    slug += jsstr::utf16_prefix(key, kKeyUnits);
    return slug;
}

} // namespace quarn_contract::styles
