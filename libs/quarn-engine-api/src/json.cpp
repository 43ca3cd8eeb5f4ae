#include "quarn_engine_api/json.hpp"

#include <algorithm>

namespace quarn_engine_api::json {

void exact_keys(const quarn_json::Object& object, std::span<const std::string_view> allowed,
                std::string_view path, ErrorList& errors) {
    for (const auto& member : object) {
        const std::string_view key(member.key().data(), member.key().size());
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            errors.push_back(std::string(path) + "." + std::string(key) + ": unknown field");
    }
}

void require_keys(const quarn_json::Object& object, std::span<const std::string_view> required,
                  std::string_view path, ErrorList& errors) {
    for (std::string_view key : required) {
        if (!object.contains(key))
            errors.push_back(std::string(path) + "." + std::string(key) + ": field is required");
    }
}

void unique_ids(std::span<const std::string> ids, std::string_view path, ErrorList& errors) {
    for (std::size_t i = 1; i < ids.size(); ++i) {
        if (std::find(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i), ids[i]) !=
            ids.begin() + static_cast<std::ptrdiff_t>(i)) {
            errors.push_back(std::string(path) + ": duplicate ids");
            return;
        }
    }
}

bool has_duplicates(std::span<const quarn_json::Value> values) {
    // boost::json compares integers with integers and doubles with doubles only, and objects
    // member by member whatever their order: the protocol's equality.
    for (std::size_t i = 1; i < values.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (values[i] == values[j]) return true;
    return false;
}

quarn_json::Result<std::uint32_t> de_u32(const quarn_json::Value& v) {
    quarn_json::ValueIn in(v, quarn_json::NullWord::Null);
    return DeU32::read(in);
}

quarn_json::Result<std::optional<std::uint32_t>> de_opt_u32(const quarn_json::Value& v) {
    if (v.is_null()) return std::optional<std::uint32_t>{};
    auto r = de_u32(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<std::uint32_t>{*r};
}

} // namespace quarn_engine_api::json
