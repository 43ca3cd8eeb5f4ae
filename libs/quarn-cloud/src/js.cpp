#include "quarn_cloud/js.hpp"

#include "quarn_contract/jsstr.hpp"

namespace quarn_cloud::js {

std::optional<std::string> bounded_text(const quarn_json::Value* value, std::size_t limit) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view text = value->get_string();
    const std::size_t n = quarn_contract::jsstr::utf16_len(text);
    if (n == 0 || n > limit) return std::nullopt;
    return std::string(text);
}

} // namespace quarn_cloud::js
