#pragma once
// The in-memory JSON value: boost::json::value keeps object members in insertion order and
// keeps int64, uint64 and double apart, which every record relies on.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>

namespace quarn_json {

using Value = boost::json::value;
// Object::erase moves the last member into the hole; use stable_erase wherever order matters.
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// A JSON integer seen the way the readers see it: non-negative integers are unsigned whichever
// of int64/uint64 holds them, negative ones are signed.
struct IntegerView {
    bool negative = false;
    std::uint64_t magnitude_or_value = 0; // the value when !negative
    std::int64_t signed_value = 0;        // the value when negative
};

inline bool is_integer(const Value& v) {
    return v.is_int64() || v.is_uint64();
}
inline bool is_number(const Value& v) {
    return v.is_int64() || v.is_uint64() || v.is_double();
}

// The number as a double (integers rounded to the nearest double); nullopt for other kinds.
inline std::optional<double> number_as_double(const Value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::nullopt;
}

// Builds the JSON integer for a non-negative or negative 64-bit value in the canonical form
// (uint64 for non-negative, int64 for negative).
inline Value make_unsigned(std::uint64_t u) {
    return Value(u);
}
inline Value make_signed(std::int64_t i) {
    return i < 0 ? Value(i) : Value(static_cast<std::uint64_t>(i));
}

} // namespace quarn_json
