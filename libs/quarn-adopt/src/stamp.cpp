#include "quarn_adopt/stamp.hpp"

#include "quarn_json/ascii.hpp"

namespace quarn_adopt::stamp {

bool is_stamp(std::string_view text) {
    if (text.size() != 15 || text[8] != 'T') return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != 8 && !quarn_json::ascii::is_digit(text[i])) return false;
    return true;
}

std::optional<std::string> backup_stamp(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !is_stamp(name.substr(prefix.size()))) return std::nullopt;
    return std::string(name.substr(prefix.size()));
}

} // namespace quarn_adopt::stamp
