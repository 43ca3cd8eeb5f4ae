#include "rules.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/jsstr/value.hpp"

#include <algorithm>

namespace quarn_engine_api::detail {

bool plain_text(const Value* v, std::size_t max) {
    const auto t = text(v);
    if (!t || t->empty() || t->size() > max) return false;
    if (quarn_contract::jsstr::js_trim(*t).size() != t->size()) return false;
    return !has_control_characters(*t);
}

bool closed_set(const Value* v, std::span<const std::string_view> set, std::size_t min,
                std::size_t max) {
    const Array* a = list(v);
    if (!a || a->size() < min || a->size() > max) return false;
    std::vector<std::string_view> seen;
    for (const Value& e : *a) {
        const auto t = text(&e);
        if (!t || std::find(set.begin(), set.end(), *t) == set.end()) return false;
        if (std::find(seen.begin(), seen.end(), *t) != seen.end()) return false;
        seen.push_back(*t);
    }
    return true;
}

std::vector<std::string> member_keys(const Array& list, std::string_view key) {
    std::vector<std::string> out;
    for (const Value& e : list) {
        if (!e.is_object()) continue;
        out.push_back(quarn_contract::jsstr::scalar_key(e.get_object().if_contains(key)));
    }
    return out;
}

} // namespace quarn_engine_api::detail
