#pragma once
// Small helpers of the validators (not installed).
#include "quarn_json/value.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_sdk::validate::detail {

inline const quarn_json::Value* member(const quarn_json::Object& o, std::string_view name) {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->value();
}

inline std::string_view text_of(const quarn_json::Value& v) {
    const auto& s = v.get_string();
    return {s.data(), s.size()};
}

inline bool is_string(const quarn_json::Value* v) {
    return v != nullptr && v->is_string();
}

// "<path>.<name>"
inline std::string at(std::string_view path, std::string_view name) {
    std::string out(path);
    out += '.';
    out += name;
    return out;
}

// "<path>[<index>]"
inline std::string at(std::string_view path, std::size_t index) {
    std::string out(path);
    out += '[';
    out += std::to_string(index);
    out += ']';
    return out;
}

inline constexpr std::string_view kNonEmptyString = "expected a non-empty string";
inline constexpr std::string_view kAnObject = "expected an object";
inline constexpr std::string_view kAnArray = "expected an array";
inline constexpr std::string_view kArrayOfStrings = "expected an array of strings";
inline constexpr std::string_view kNumber = "expected a number";
inline constexpr std::string_view kHttpsUrl = "expected an https:// URL";

} // namespace quarn_sdk::validate::detail
