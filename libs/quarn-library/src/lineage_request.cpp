#include "quarn_library/lineage_request.hpp"

#include "quarn_contract/recipe.hpp"
#include "quarn_json/ascii.hpp"

#include <algorithm>
#include <array>

namespace quarn_library::lineage_request {

bool hidden_key(std::string_view key) {
    const std::string l = quarn_json::ascii::lowercase(key);
    std::string_view t = l;
    while (!t.empty() && t.back() == 's')
        t.remove_suffix(1);
    if (l == "id" || l == "ids") return true;
    if (key.ends_with("Id") || key.ends_with("Ids") || key.ends_with("ID")) return true;
    if (l.ends_with("_id") || l.ends_with("_ids")) return true;
    if (l == "apikey") return true;
    for (std::string_view part : {"path", "profile", "host", "token", "secret", "password"})
        if (l.find(part) != std::string::npos) return true;
    static constexpr std::array<std::string_view, 8> kEndings{
        "dir", "directory", "file", "folder", "url", "uri", "user", "username"};
    for (std::string_view e : kEndings)
        if (t.ends_with(e) || l.ends_with(e)) return true;
    return false;
}

std::optional<json::Json> strip(const json::Json& value) {
    switch (value.kind()) {
    case boost::json::kind::string:
        if (quarn_contract::recipe::looks_like_path(value.get_string())) return std::nullopt;
        return value;
    case boost::json::kind::array: {
        boost::json::array out;
        for (const auto& e : value.get_array())
            if (auto kept = strip(e)) out.push_back(std::move(*kept));
        return json::Json(std::move(out));
    }
    case boost::json::kind::object: {
        boost::json::object out;
        for (const auto& kv : value.get_object()) {
            if (hidden_key(kv.key())) continue;
            if (auto kept = strip(kv.value())) out.insert_or_assign(kv.key(), std::move(*kept));
        }
        return json::Json(std::move(out));
    }
    default:
        return value;
    }
}

std::optional<json::Json> renderer_request(const json::Json& request) {
    auto stripped = strip(request);
    if (!stripped || !stripped->is_object() || stripped->get_object().empty()) return std::nullopt;
    return json::to_general(*stripped);
}

} // namespace quarn_library::lineage_request
