#pragma once
// ASCII classes, case and hexadecimal digits of byte texts: the one home of these helpers for
// every library. Only the 128 ASCII values are ever classified or folded; any other byte (a UTF-8
// lead or continuation byte, say) is none of the classes and keeps its value, so the results
// never depend on the C locale.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarn_json::ascii {

inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool is_alpha(char c) {
    return is_upper(c) || is_lower(c);
}
constexpr bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
// 0-9, a-f and A-F.
constexpr bool is_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// 0-9 and a-f: the digits of the digest and token texts this system writes.
constexpr bool is_lower_hex_digit(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f');
}
// Space, tab, line feed, vertical tab, form feed and carriage return (C's isspace in the "C"
// locale).
constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An HTTP token's byte (RFC 9110, section 5.6.2): a letter, a digit or one of !#$%&'*+-.^_`|~.
constexpr bool is_token_char(char c) {
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return is_alnum(c);
    }
}

constexpr char to_lower(char c) {
    return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char to_upper(char c) {
    return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = to_lower(c);
    return out;
}

// Equal when ASCII letters are folded to one case; other bytes must match exactly.
constexpr bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}
constexpr bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}
constexpr bool iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           iequals(text.substr(text.size() - suffix.size()), suffix);
}

// Every byte is an ASCII digit (true for the empty text).
constexpr bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}
// Every byte is 0-9 or a-f (true for the empty text); callers check the length they expect.
constexpr bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!is_lower_hex_digit(c)) return false;
    return true;
}

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class HexCase : bool { Lower, Upper };

// Appends the two hexadecimal digits of one byte, high nibble first.
inline void append_hex(std::string& out, unsigned char byte, HexCase hex_case = HexCase::Lower) {
    const std::string_view digits = hex_case == HexCase::Lower ? kLowerHexDigits : kUpperHexDigits;
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
}

// Two lower-case hexadecimal digits per byte.
inline std::string to_hex(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
        append_hex(out, bytes[i]);
    return out;
}

} // namespace quarn_json::ascii
