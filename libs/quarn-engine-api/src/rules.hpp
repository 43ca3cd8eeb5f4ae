#pragma once
// Value tests and path arithmetic of the structural passes. Not installed.
//
// Members are looked up as pointers: nullptr stands for a missing key, so that "absent" and null
// stay apart. Every number is taken as a double first (integers rounded to the nearest double),
// so 2, 2.0 and 2e0 are one value.
#include "quarn_engine_api/json.hpp"
#include "quarn_json/value.hpp"

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn_engine_api::detail {

using json::ErrorList;
using quarn_json::Array;
using quarn_json::Object;
using quarn_json::Value;

inline const Value* member(const Object& o, std::string_view key) {
    return o.if_contains(key);
}

inline std::string at_key(std::string_view path, std::string_view key) {
    std::string out(path);
    out.push_back('.');
    out += key;
    return out;
}

inline std::string at_index(std::string_view path, std::size_t i) {
    return std::string(path) + "[" + std::to_string(i) + "]";
}

inline void add(ErrorList& errors, std::string_view path, std::string_view text) {
    std::string m(path);
    m += ": ";
    m += text;
    errors.push_back(std::move(m));
}

inline std::optional<double> number(const Value* v) {
    if (!v) return std::nullopt;
    return quarn_json::number_as_double(*v);
}

// A finite number within [lo, hi].
inline bool number_in(const Value* v, double lo, double hi) {
    const auto d = number(v);
    return d && std::isfinite(*d) && *d >= lo && *d <= hi;
}

inline bool whole(double d) {
    return std::isfinite(d) && std::trunc(d) == d;
}

// A whole number within [lo, hi].
inline bool integer_in(const Value* v, double lo, double hi) {
    const auto d = number(v);
    return d && whole(*d) && *d >= lo && *d <= hi;
}

inline std::optional<std::string_view> text(const Value* v) {
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_string();
    return std::string_view(s.data(), s.size());
}

// A string of lo..hi bytes of UTF-8.
inline bool bounded_string(const Value* v, std::size_t lo, std::size_t hi) {
    const auto t = text(v);
    return t && t->size() >= lo && t->size() <= hi;
}

inline const Array* list(const Value* v) {
    return v && v->is_array() ? &v->get_array() : nullptr;
}

inline const Object* object(const Value* v) {
    return v && v->is_object() ? &v->get_object() : nullptr;
}

// Calls `check(item, item_path)` for each element of `items` that is an object, in order;
// any other element gets "<path>[i]: expected an object".
template <class Check>
void each_object(const Array& items, std::string_view path, ErrorList& errors, Check&& check) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string item_path = at_index(path, i);
        const Object* item = object(&items[i]);
        if (!item) {
            add(errors, item_path, "expected an object");
            continue;
        }
        check(*item, item_path);
    }
}

inline bool boolean(const Value* v) {
    return v && v->is_bool();
}

inline bool has_control_characters(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

// Bounded plain text: not empty, unchanged by the renderer's trim, at most `max` bytes, no
// character below U+0020 and no U+007F.
bool plain_text(const Value* v, std::size_t max);

// A list of min..max strings, each one of `set`, none twice.
bool closed_set(const Value* v, std::span<const std::string_view> set, std::size_t min,
                std::size_t max);

// The scalar keys of the `key` members of those elements of `list` that are objects.
std::vector<std::string> member_keys(const Array& list, std::string_view key);

} // namespace quarn_engine_api::detail
