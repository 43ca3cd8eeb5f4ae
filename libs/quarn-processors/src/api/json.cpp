#include "quarn_processor_api/json.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_engine_api/json.hpp"

#include <cmath>

namespace quarn_processor_api::json {

void exact_keys(const quarn_json::Object& object, std::span<const std::string_view> keys,
                std::string_view path, ErrorList& errors) {
    quarn_engine_api::json::exact_keys(object, keys, path, errors);
    quarn_engine_api::json::require_keys(object, keys, path, errors);
}

std::optional<std::string> short_text(const quarn_json::Value* value, std::size_t max) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view text(value->get_string());
    if (text.empty() || quarn_contract::jsstr::utf16_len(text) > max) return std::nullopt;
    return std::string(text);
}

std::optional<double> finite_in(const quarn_json::Value* value, double low, double high) {
    if (!value) return std::nullopt;
    const auto x = quarn_json::number_as_double(*value);
    if (!x || !std::isfinite(*x) || !(low <= *x && *x <= high)) return std::nullopt;
    return x;
}

} // namespace quarn_processor_api::json
