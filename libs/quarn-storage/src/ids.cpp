#include "quarn_storage/ids.hpp"

#include "quarn_json/ascii.hpp"

namespace quarn_storage::ids {

bool is_uuid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !quarn_json::ascii::is_lower_hex_digit(text[i])) return false;
    }
    return true;
}

} // namespace quarn_storage::ids
