#include "quarn_contract/renderer_prefs.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quarn_contract::renderer_prefs {

quarn_json::Result<RendererPrefsDocument> read_document(std::string_view text) {
    return quarn_json::from_text<RendererPrefsDocument>(text);
}

quarn_json::Value write_document(const RendererPrefsDocument& document) {
    return quarn_json::to_value(document);
}

std::string PrefRejection::display() const {
    if (const auto* unknown = std::get_if<UnknownKey>(&value_)) {
        return "unknown renderer preference: " + unknown->key;
    }
    return fmt::format("renderer preference value is too long ({} bytes, max {})",
                       std::get<ValueTooLong>(value_).length, kMaxValueBytes);
}

std::expected<void, PrefRejection> check_pref(std::string_view key,
                                              std::optional<std::string_view> value) {
    if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) {
        return std::unexpected(PrefRejection::UnknownKey{std::string(key)});
    }
    if (value && value->size() > kMaxValueBytes) {
        return std::unexpected(PrefRejection::ValueTooLong{value->size()});
    }
    return {};
}

StringValues string_values(const RendererPrefsDocument& document) {
    StringValues out;
    for (const auto& member : document.values) {
        if (const auto* text = member.value().if_string()) {
            out.emplace(std::string(member.key()), std::string(*text));
        }
    }
    return out;
}

} // namespace quarn_contract::renderer_prefs
