#include "quarn_storage/headers.hpp"

#include "quarn_json/ascii.hpp"

namespace quarn_storage::headers {

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!quarn_json::ascii::is_alnum(c) &&
            std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool is_field_value(std::string_view text) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

bool is_visible_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

Headers::Entry* Headers::find(const std::string& lower_name) {
    for (auto& e : entries_) {
        if (e.first == lower_name) return &e;
    }
    return nullptr;
}

Headers& Headers::set(std::string_view name, std::string value) {
    std::string key = quarn_json::ascii::lowercase(name);
    if (Entry* e = find(key)) {
        e->second = std::move(value);
    } else {
        entries_.emplace_back(std::move(key), std::move(value));
    }
    return *this;
}

Headers& Headers::append(std::string_view name, std::string_view value) {
    std::string key = quarn_json::ascii::lowercase(name);
    if (Entry* e = find(key)) {
        e->second.append(", ");
        e->second.append(value);
    } else {
        entries_.emplace_back(std::move(key), std::string(value));
    }
    return *this;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    const std::string key = quarn_json::ascii::lowercase(name);
    for (const auto& e : entries_) {
        if (e.first == key) return std::string_view(e.second);
    }
    return std::nullopt;
}

} // namespace quarn_storage::headers
