#pragma once
// Number texts: every text the system makes of a double comes from here, all of them from the
// shortest round-trip digits.
//  - the renderer's number-to-text rule (ECMAScript Number#toString, radix 10);
//  - `json_number`: the JSON value the renderer's JSON.stringify produces for a double;
//  - the JSON writer's own double text (shortest digits, "1.0" for integral doubles,
//    exponent with an explicit sign outside [1e-5, 1e16));
//  - the same without the exponent's plus sign, for messages that quote a number as read;
//  - plain decimal text (never an exponent), for messages that quote a number as a value.
#include "quarn_json/value.hpp"

#include <string>
#include <string_view>

namespace quarn_json {

// Shortest round-trip decimal digits of a finite, non-zero |v|: |v| = 0.d1..dk * 10^point.
struct ShortestDigits {
    char digits[20];
    int length = 0; // k, 1..17
    int point = 0;  // n
    std::string_view view() const { return {digits, static_cast<std::size_t>(length)}; }
};
ShortestDigits shortest_digits(double v);

// The longest text that write_js_number and write_double_text make, "-0.0000012345678901234567"
// (an integer of the JSON style has at most 20 digits and a sign).
inline constexpr std::size_t kNumberTextBound = 25;

// ECMAScript Number::prototype.toString(10): "NaN", "Infinity", "-Infinity", "0" for +-0.
std::string js_number_to_string(double v);
void append_js_number(std::string& out, double v);
// The same text put at `out`, which has room for kNumberTextBound bytes; returns its end.
char* write_js_number(char* out, double v);

// The JSON value JSON.stringify gives for v: null for non-finite, an integer for integral values
// whose renderer text reads as a 64-bit integer (signed when negative), else the double.
Value json_number(double v);

// "null" for non-finite values, else js_number_to_string(v).
std::string json_number_text(double v);

// The JSON writer's text of a double (not for non-finite values, which the writer prints as
// null): 0.0, -0.0, 1.0, 0.1, 1e+20, 1.5e-7, 1e-6.
std::string double_text(double v);
void append_double_text(std::string& out, double v);
// The same text put at `out`, which has room for kNumberTextBound bytes; returns its end.
char* write_double_text(char* out, double v);

// The writer's double text with the exponent written without a plus sign: "256.0", "2.5",
// "1e16", "1.5e-7", "1.8446744073709552e19"; "NaN", "inf" and "-inf" for the others. Messages
// that quote a number as the document wrote it (the pack format's whole-number refusal) use it.
std::string message_double_text(double v);

// Plain decimal text: the shortest round-trip digits, never an exponent, no fraction part for
// integral values ("256", "1.5", "-1", "1000000000000000000000" for 1e21, "0.0000001" for
// 1e-7); "-0" for minus zero; "NaN", "inf" and "-inf" for the others. Error messages that quote
// a number as a value use it, and so do comparison keys in which 1, 1.0 and 1e0 must agree.
std::string plain_decimal_text(double v);

// Integers in decimal.
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

} // namespace quarn_json
